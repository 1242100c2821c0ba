// The application told to end by a signal while its page autosaves a 20 MiB
// document (each save awaited, one every 150 ms): SIGTERM, SIGHUP and SIGINT
// sent to its process mid-save end it as the menu's Quit does (openbox on a
// display of this program's own). Once the process has ended by itself, with
// status 0, its document on disk is a whole save no older than the last one
// its page was answered ok for, the draft the page wrote in `pagehide` is on
// disk exact, and none of its processes (web processes, bwrap) outlives it.
// The user's close of the window is the honest case beside them. A second
// signal during that orderly end ends the program at once, with 128 and the
// signal's number. The application runs whole, built with the page of
// bench/gtk/signal_dist as its web interface (see that page for its plan).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "draft_bytes.h"
#include "tests/support/black_png.h"

namespace quorlin {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::read_all;
using testing::runs;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDocument = 20 * kMiB, kDraft = kMiB;

struct Ending {
  const char* name;
  int signal;         // 0: the user closes the window (the window manager's close)
  bool again = false;  // a second signal during the orderly end
};

class GtkSignalTest : public testing::AppProcessTest {
 protected:
  void TearDown() override {
    AppProcessTest::TearDown();
    // What a process ended at once may have left (its web processes end
    // by themselves once they notice).
    for (const testing::AppProcess& p : processes_) {
      if (runs(p)) ::kill(p.pid, SIGKILL);
    }
  }

  void run(const Ending& ending) {
    SCOPED_TRACE(ending.name);
    test_support::TempDir root{"quorlin-signal"};
    const auto data = root.path() / "local-data";
    std::filesystem::create_directories(data);
    // The second signal's case: its page never returns from `beforeunload`,
    // so the orderly end waits for its bound (seconds) when the second comes.
    std::ofstream(data / "plan.json") << nlohmann::json{{"size", kDocument},
                                                        {"every", 150},
                                                        {"draft", kDraft},
                                                        {"event", ending.again ? "beforeunload" : "pagehide"},
                                                        {"spin", ending.again}}
                                             .dump();
    const auto log = root.path() / "output.log";
    launch(root.path(), log);
    ASSERT_GT(pid_, 0);
    auto log_tail = [&] { return "the application's output:\n" + read_all(log); };
    auto saved = [&] { return std::atoi(read_all(data / "saved").c_str()); };
    ASSERT_TRUE(wait_for([&] { return saved() >= 2 || std::filesystem::exists(data / "failed"); })) << log_tail();
    ASSERT_FALSE(std::filesystem::exists(data / "failed")) << read_all(data / "failed");
    std::string window;
    if (ending.signal == 0) {
      ASSERT_TRUE(wait_for([&] { return !(window = listed_window()).empty(); }));
    }
    processes_ = testing::processes_beside(pid_);
    // Somewhere in a save: the saves follow each other without a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random_)));
    if (ending.signal == 0) {
      ASSERT_EQ(std::system(fmt::format("wmctrl -i -c {}", window).c_str()), 0);
    } else {
      ASSERT_EQ(::kill(pid_, ending.signal), 0);
    }
    if (ending.again) {
      ASSERT_TRUE(wait_for([&] { return read_all(log).find(" received: ") != std::string::npos; })) << log_tail();
      ASSERT_EQ(::kill(pid_, ending.signal), 0);
    }
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
    pid_ = -1;
    if (ending.again) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + ending.signal) << "status " << status;
      return;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << log_tail();
    // The last save answered ok, or the one after it, whole.
    const int last = saved();
    const std::string document = read_all(data / "document.bin");
    EXPECT_TRUE(document == testing::draft_bytes(kDocument, last % 128) ||
                document == testing::draft_bytes(kDocument, (last + 1) % 128))
        << document.size() << " bytes on disk, the last save answered ok was " << last;
    EXPECT_TRUE(read_all(data / "draft.bin") == testing::draft_bytes(kDraft, 200)) << "the pagehide draft";
    expect_all_ended(processes_);
  }

  std::vector<testing::AppProcess> processes_;
  std::mt19937 random_{std::random_device{}()};
};

TEST_F(GtkSignalTest, ASignalMidSaveEndsTheApplicationAsQuitDoes) {
  const Ending endings[] = {
      {"the user's close", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
  for (const Ending& ending : endings) run(ending);
}

TEST_F(GtkSignalTest, ASecondSignalDuringTheOrderlyEndEndsItAtOnce) {
  run({"SIGTERM twice", SIGTERM, true});
}

// The page holds nearly the whole of the pages' memory with its own images
// and then writes 2 MiB, which waits for room, when SIGTERM comes: its
// window closes as at Quit, the write is sent again as the page goes and
// waits for room in its place, the room comes as the closing page's images
// are let go, and the write is on disk exact before the process ends, with
// status 0.
TEST_F(GtkSignalTest, AWriteWaitingForMemoryIsMadeBeforeTheEnd) {
  test_support::TempDir root{"quorlin-signal"};
  const auto data = root.path() / "local-data";
  std::filesystem::create_directories(data);
  // 64 MiB of pixels three times, and 63 MiB: less than 1 MiB is left.
  const auto square = data / "square.png", shorter = data / "shorter.png";
  ASSERT_TRUE(test_support::write_black_png(square, 4096, 4096));
  ASSERT_TRUE(test_support::write_black_png(shorter, 4096, 4032));
  constexpr std::size_t kWrite = 2 * kMiB;
  std::ofstream(data / "plan.json") << nlohmann::json{{"size", kWrite},
                                                      {"every", 0},
                                                      {"draft", 0},
                                                      {"event", "pagehide"},
                                                      {"spin", false},
                                                      {"images", {square, square, square, shorter}}}
                                           .dump();
  const auto log = root.path() / "output.log";
  launch(root.path(), log);
  ASSERT_GT(pid_, 0);
  auto log_tail = [&] { return "the application's output:\n" + read_all(log); };
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(data / "held"); })) << log_tail();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(std::filesystem::exists(data / "waiting.bin")) << "the write did not wait for room";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << log_tail();
  EXPECT_TRUE(read_all(data / "waiting.bin") == testing::draft_bytes(kWrite, 7))
      << read_all(data / "waiting.bin").size() << " bytes on disk; " << log_tail();
}

}  // namespace
}  // namespace quorlin
