// The display's loss while the application's page autosaves a 20 MiB
// document (each save awaited, one every 150 ms): the X server the
// application runs on, an Xvfb of each case's own, is ended (SIGTERM) or
// killed (SIGKILL) while a save is being written. Once the process has
// ended, with status 1 and its log saying the display has gone, its
// document on disk is a whole save no older than the last one its page was
// answered ok for, and none of its processes (web processes, bwrap)
// outlives it. The honest case beside it: the X server ended while no save
// is under way ends the program the same way. The application runs whole,
// built with the page of bench/gtk/signal_dist as its web interface.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "daemon_process.h"
#include "draft_bytes.h"

namespace quorlin {
namespace {

using test_support::read_all;
using testing::runs;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDocument = 20 * kMiB;

enum class Moment {
  kWriting,   // the document's file is cut short on disk: its save is being written
  kAnywhere,  // 0-150 ms into the saves: queued, written or answered
  kIdle,      // no save under way: the page waits minutes for its next one
};

struct Loss {
  const char* tag;  // the test's name
  const char* name;
  int signal;  // sent to the X server
  Moment moment;
};
void PrintTo(const Loss& loss, std::ostream* os) { *os << loss.tag; }

class GtkDisplayLossTest : public testing::AppProcessTest {
 protected:
  // No shared display: each case starts the X server it ends.
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    AppProcessTest::TearDown();
    for (const testing::AppProcess& p : processes_) {
      if (runs(p)) ::kill(p.pid, SIGKILL);
    }
    end_x_server(SIGTERM);
  }

  // Ends this case's X server with `signal`, and removes what a killed one
  // leaves behind: its lock file (which holds its pid) and its socket.
  void end_x_server(int signal) {
    if (xvfb_.pid <= 0) return;
    ::kill(xvfb_.pid, signal);
    ::waitpid(xvfb_.pid, nullptr, 0);
    const std::string lock = "/tmp/.X" + xvfb_.line + "-lock";
    if (std::atoi(read_all(lock).c_str()) == xvfb_.pid) {
      std::error_code ec;
      std::filesystem::remove(lock, ec);
      std::filesystem::remove("/tmp/.X11-unix/X" + xvfb_.line, ec);
    }
    xvfb_.pid = -1;
  }

  void run(const Loss& loss) {
    SCOPED_TRACE(loss.name);
    xvfb_ = testing::start_daemon("Xvfb", {"-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    ASSERT_FALSE(xvfb_.line.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + xvfb_.line).c_str(), 1);
    test_support::TempDir root{"quorlin-display"};
    const auto data = root.path() / "local-data";
    std::filesystem::create_directories(data);
    const int every = loss.moment == Moment::kIdle ? 600'000 : 150;
    std::ofstream(data / "plan.json") << nlohmann::json{
        {"size", kDocument}, {"every", every}, {"draft", 0}, {"event", "pagehide"}, {"spin", false}}
                                             .dump();
    const auto log = root.path() / "output.log";
    launch(root.path(), log);
    ASSERT_GT(pid_, 0);
    auto log_tail = [&] { return "the application's output:\n" + read_all(log); };
    auto saved = [&] { return std::atoi(read_all(data / "saved").c_str()); };
    const int before = loss.moment == Moment::kIdle ? 1 : 2;
    ASSERT_TRUE(wait_for([&] { return saved() >= before || std::filesystem::exists(data / "failed"); }))
        << log_tail();
    ASSERT_FALSE(std::filesystem::exists(data / "failed")) << read_all(data / "failed");
    processes_ = testing::processes_beside(pid_);
    switch (loss.moment) {
      case Moment::kWriting: {
        // Looked at every millisecond: a 20 MiB write takes several.
        const auto until = Clock::now() + std::chrono::seconds(60);
        struct stat st {};
        while (!(::stat((data / "document.bin").c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) < kDocument)) {
          ASSERT_LT(Clock::now(), until) << "no save was seen being written";
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        break;
      }
      case Moment::kAnywhere:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random_)));
        break;
      case Moment::kIdle:
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        break;
    }
    end_x_server(loss.signal);
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "; " << log_tail();
    EXPECT_NE(read_all(log).find("the display :" + xvfb_.line + " has gone"), std::string::npos) << log_tail();
    // The last save answered ok, or the one after it, whole.
    const int last = saved();
    const std::string document = read_all(data / "document.bin");
    EXPECT_TRUE(document == testing::draft_bytes(kDocument, last % 128) ||
                document == testing::draft_bytes(kDocument, (last + 1) % 128))
        << document.size() << " bytes on disk, the last save answered ok was " << last;
    if (loss.moment == Moment::kIdle) {
      EXPECT_EQ(last, 1);
    }
    expect_all_ended(processes_);
  }

  testing::DaemonProcess xvfb_;
  std::vector<testing::AppProcess> processes_;
  std::mt19937 random_{std::random_device{}()};
};

// One test each (an application's start and its saves take long under the
// sanitizers).
class GtkDisplayLossMidSaveTest : public GtkDisplayLossTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(GtkDisplayLossMidSaveTest, TheXServerEndedMidSaveLeavesTheSaveWhole) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Losses, GtkDisplayLossMidSaveTest,
    ::testing::Values(
        Loss{"EndedAsASaveIsWritten", "the X server ended (SIGTERM) as a save is written", SIGTERM, Moment::kWriting},
        Loss{"KilledAsASaveIsWritten", "the X server killed (SIGKILL) as a save is written", SIGKILL, Moment::kWriting},
        Loss{"KilledAnywhereInTheSaves", "the X server killed (SIGKILL) anywhere in the saves", SIGKILL,
             Moment::kAnywhere}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.tag); });

TEST_F(GtkDisplayLossTest, TheXServerEndedWithNoSaveUnderWayEndsTheApplication) {
  run({"", "the X server ended (SIGTERM) between saves", SIGTERM, Moment::kIdle});
}

}  // namespace
}  // namespace quorlin
