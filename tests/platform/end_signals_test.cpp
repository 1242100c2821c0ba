// The rule the events that end the program follow (EndEvents), and
// EndSignals taking real signals in this process: kept until the
// application attaches its handler, another kind joining the end, the same
// signal again ending the process at once with 128 and its number, after
// the writes under way.
#include "platform/linux/end_signals.h"

#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/page_writes.h"

namespace end_signals_test {

using quorlin::platform::EndEvents;
using quorlin::platform::EndSignals;
using Step = EndEvents::Step;

// These tests are a program whose starter ignored none of the ending
// signals (run as a background job, this one would ignore SIGINT, and
// EndSignals would leave it ignored).
[[maybe_unused]] const bool g_defaults = [] {
  for (int s : {SIGTERM, SIGHUP, SIGINT}) ::signal(s, SIG_DFL);
  return true;
}();

TEST(EndEvents, TheFirstBeginsAnotherKindJoinsTheSameSignalAgainEndsAtOnce) {
  constexpr int kBus = EndEvents::kSessionBusGone;
  struct Case {
    const char* name;
    std::vector<int> events;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one signal", {SIGTERM}, {Step::kBegins}},
      {"a session's scope stopped", {SIGTERM, SIGHUP}, {Step::kBegins, Step::kJoins}},
      {"all three kinds", {SIGINT, SIGTERM, SIGHUP}, {Step::kBegins, Step::kJoins, Step::kJoins}},
      {"Ctrl+C twice", {SIGINT, SIGINT}, {Step::kBegins, Step::kAtOnce}},
      {"a repeat after another kind", {SIGTERM, SIGHUP, SIGTERM}, {Step::kBegins, Step::kJoins, Step::kAtOnce}},
      {"the bus gone, then SIGTERM", {kBus, SIGTERM}, {Step::kBegins, Step::kJoins}},
      {"SIGTERM, then the bus gone", {SIGTERM, kBus}, {Step::kBegins, Step::kJoins}},
      {"the bus reported gone twice", {kBus, kBus}, {Step::kBegins, Step::kJoins}},
      {"SIGTERM twice around the bus", {SIGTERM, kBus, SIGTERM}, {Step::kBegins, Step::kJoins, Step::kAtOnce}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndEvents events;
    std::vector<Step> steps;
    for (int e : c.events) steps.push_back(events.take(e));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(events.first(), c.events.front());
  }
}

// What the handler was called with.
struct Begun {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> events;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
};

TEST(EndSignals, ASignalBeforeTheHandlerIsKeptAndAnotherKindJoins) {
  auto signals = EndSignals::start();
  ASSERT_TRUE(signals) << signals.error();
  // Before the handler exists: kept, not lost, and the process goes on.
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  Begun begun;
  signals.value()->attach([&](int event) {
    std::lock_guard lock(begun.mu);
    begun.events.push_back(event);
    begun.cv.notify_all();
  });
  ASSERT_TRUE(begun.wait_for(1));
  // Another kind after the handler: joins, the handler is not called again.
  ASSERT_EQ(::raise(SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(begun.mu);
  EXPECT_EQ(begun.events, std::vector<int>{SIGHUP});
}

TEST(EndSignalsDeathTest, TheSameSignalAgainEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool attached;  // the handler attached before the signals
  };
  for (const Case c : {Case{"attached", true}, Case{"before the handler", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto signals = EndSignals::start();
          if (!signals) std::_Exit(1);
          if (c.attached) signals.value()->attach([](int) {});
          ::raise(SIGINT);
          ::raise(SIGTERM);
          ::raise(SIGINT);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(EndSignals::again_status(SIGINT)), "");
  }
}

// A write under way (PageWrites held by a thread that writes 8 MiB in steps)
// when Ctrl+C comes twice: the process ends with 130 once the write is
// whole, and a write that would begin after that wait never begins (one
// that begins during it is waited for too, within the bound).
TEST(EndSignalsDeathTest, AnEndAtOnceWaitsForTheWriteUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again: it takes the folder the parent named.
  if (std::getenv("QUORLIN_END_AT_ONCE_DIR") == nullptr) {
    const auto named = std::filesystem::temp_directory_path() / ("quorlin-end-at-once-" + std::to_string(::getpid()));
    ::setenv("QUORLIN_END_AT_ONCE_DIR", named.c_str(), 1);
  }
  const std::filesystem::path dir = std::getenv("QUORLIN_END_AT_ONCE_DIR");
  std::filesystem::create_directories(dir);
  const auto whole = dir / "whole.bin", late = dir / "late.bin";
  constexpr std::size_t kStep = 1024 * 1024, kSteps = 8;
  EXPECT_EXIT(
      {
        auto signals = EndSignals::start();
        if (!signals) std::_Exit(1);
        signals.value()->attach([](int) {});
        std::thread writer([&] {
          auto held = quorlin::platform::PageWrites::begin();
          std::ofstream out(whole, std::ios::binary);
          const std::string step(kStep, 'x');
          for (std::size_t i = 0; i < kSteps; ++i) {
            out.write(step.data(), static_cast<std::streamsize>(step.size()));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          out.close();
          held.end();
          // Begun well after the end at once's wait: never runs.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          auto again = quorlin::platform::PageWrites::begin();
          std::ofstream(late) << "cut";
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ::raise(SIGINT);
        ::raise(SIGINT);
        writer.join();
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(EndSignals::again_status(SIGINT)), "");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(whole, ec), kStep * kSteps);
  EXPECT_FALSE(std::filesystem::exists(late));
  std::filesystem::remove_all(dir, ec);
}

// What the program's starter ignored stays ignored (nohup: SIGHUP; a
// background job of a shell without job control: SIGINT): it does nothing,
// also once the watch has ended, and the other ending signals still begin
// the end.
TEST(EndSignalsDeathTest, ASignalTheStarterIgnoredStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(EndSignals::name(ignored));
    EXPECT_EXIT(
        {
          ::alarm(20);
          ::signal(ignored, SIG_IGN);
          Begun begun;
          {
            auto signals = EndSignals::start();
            if (!signals) std::_Exit(1);
            signals.value()->attach([&](int event) {
              std::lock_guard lock(begun.mu);
              begun.events.push_back(event);
              begun.cv.notify_all();
            });
            ::raise(ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!begun.events.empty()) std::_Exit(3);
            ::raise(SIGTERM);
            if (!begun.wait_for(1) || begun.events != std::vector<int>{SIGTERM}) std::_Exit(4);
          }
          struct sigaction now {};
          ::sigaction(ignored, nullptr, &now);
          std::_Exit(now.sa_handler == SIG_IGN ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Ctrl+C twice while whatever the end would write to is stuck: a thread
// holds standard output's lock for good (it writes to a full pipe), or the
// log waits for good in a sink (a stopped terminal), and the application's
// handler logs. The repeat still ends the process, with 130.
TEST(EndSignalsDeathTest, AnEndAtOnceEndsWhateverItsOutputWaitsFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool log_stuck : {false, true}) {
    SCOPED_TRACE(log_stuck ? "the log waits" : "standard output's lock is held");
    EXPECT_EXIT(
        {
          // A hang fails the case instead of holding the test.
          ::alarm(20);
          auto signals = EndSignals::start();
          if (!signals) std::_Exit(1);
          signals.value()->attach([](int event) {
            quorlin::platform::log::info("app", "{}: the end begins", EndSignals::received(event));
          });
          std::thread holder([log_stuck] {
            if (log_stuck) {
              quorlin::platform::log::LogConfig config;
              config.to_stdout = false;
              (void)quorlin::platform::log::start(config);
              quorlin::platform::log::add_sink([](const auto&, std::string_view) {
                for (;;) ::pause();
              });
              quorlin::platform::log::info("app", "stuck");
            } else {
              std::printf("buffered");
              ::flockfile(stdout);
              for (;;) ::pause();
            }
          });
          holder.detach();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::raise(SIGINT);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::raise(SIGINT);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(EndSignals::again_status(SIGINT)), "");
  }
}

// A relaunch: an end event taken before it gives it up; after
// keep_for_exec, a signal is acted on nowhere in this process, whichever
// thread it lands on (one started after the watch lets it through), and is
// still pending in the program exec'd next (grep reads its own status).
TEST(EndSignalsDeathTest, ARelaunchKeepsTheSignalsForTheProgramItExecs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        auto signals = EndSignals::start();
        if (!signals) std::_Exit(1);
        std::atomic<int> begun{0};
        signals.value()->attach([&](int) { ++begun; });
        ::raise(SIGHUP);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (begun.load() == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::_Exit(begun.load() == 1 && signals.value()->keep_for_exec() == SIGHUP ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::alarm(20);
        auto signals = EndSignals::start();
        if (!signals) std::_Exit(1);
        std::atomic<int> begun{0};
        signals.value()->attach([&](int) { ++begun; });
        std::atomic<bool> go{false};
        std::thread other([&] {
          while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGHUP);
        });
        if (signals.value()->keep_for_exec()) std::_Exit(3);
        go = true;
        other.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (begun.load() != 0) std::_Exit(4);
        // SIGHUP (bit 0) and SIGTERM (bit 14) pending, and held.
        ::execl("/usr/bin/grep", "grep", "-qE", "^SigPnd:\\s*0*4001$", "/proc/self/status", nullptr);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace end_signals_test
