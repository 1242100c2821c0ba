// The display's loss while the application's page autosaves a 20 MiB
// document (each save awaited, one every 150 ms): the X server the
// application runs on, an Xvfb of each case's own, or the compositor whose
// XWayland it runs on (a headless weston of the case's own, whose window
// manager and windows go before its X server does), is ended (SIGTERM) or
// killed (SIGKILL) while a save is being written. Once the process has
// ended, with status 1 and its log saying the display has gone (or is
// going: an X error on a window the compositor took away), its
// document on disk is a whole save no older than the last one its page was
// answered ok for, and none of its processes (web processes, bwrap)
// outlives it. The honest case beside it: the X server ended while no save
// is under way ends the program the same way. The application runs whole,
// built with the page of bench/gtk/signal_dist as its web interface.
#include <signal.h>
#include <sys/prctl.h>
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

enum class Server {
  kXvfb,    // an X server
  kWeston,  // a compositor (weston, headless) and the XWayland it starts
};

struct Loss {
  const char* tag;  // the test's name
  const char* name;
  int signal;  // sent to the X server or the compositor
  Moment moment;
  Server server = Server::kXvfb;
};
void PrintTo(const Loss& loss, std::ostream* os) { *os << loss.tag; }

class GtkDisplayLossTest : public testing::AppProcessTest {
 protected:
  // No shared display: each case starts the X server it ends.
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    AppProcessTest::TearDown();
    for (const testing::AppProcess& p : processes_) {
      if (runs(p)) ::kill(p.pid, SIGKILL);
    }
    end_x_server(SIGTERM);
  }

  // Ends this case's X server (or compositor) with `signal`, and removes
  // what a killed one leaves behind: its lock file (which holds its pid)
  // and its socket; and what a compositor started (XWayland, its own
  // clients), should it outlive it.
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
    for (const testing::AppProcess& p : server_processes_) {
      if (runs(p)) ::kill(p.pid, SIGKILL);
    }
  }

  // A headless weston with XWayland, on a runtime folder of its own; the
  // line is the number of the X display it listens on (XWayland itself
  // starts once the first X client connects).
  testing::DaemonProcess start_weston() {
    testing::DaemonProcess out;
    const std::string log = (compositor_.path() / "weston.log").string();
    const std::string runtime = compositor_.path().string();
    out.pid = ::fork();
    if (out.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test program
      // A session of its own: weston, as it ends, may signal its process
      // group (the clients it started) and must not reach the test's.
      ::setsid();
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::execlp("weston", "weston", "--backend=headless-backend.so", "--xwayland", "--socket=wayland-q",
               "--idle-time=0", ("--log=" + log).c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    const std::string said = "xserver listening on display :";
    (void)wait_for([&] {
      const std::string text = read_all(log);
      if (const auto at = text.find(said); at != std::string::npos) {
        out.line = text.substr(at + said.size(), text.find('\n', at) - at - said.size());
        return true;
      }
      if (::waitpid(out.pid, nullptr, WNOHANG) != out.pid) return false;
      out.pid = -1;  // it ended
      return true;
    }, std::chrono::seconds(20));
    return out;
  }

  void run(const Loss& loss) {
    SCOPED_TRACE(loss.name);
    if (loss.server == Server::kWeston) {
      xvfb_ = start_weston();
      ASSERT_FALSE(xvfb_.line.empty()) << "weston did not start XWayland: " << read_all(compositor_.path() / "weston.log");
      ::setenv("WAYLAND_DISPLAY", (compositor_.path() / "wayland-q").c_str(), 1);
    } else {
      xvfb_ = testing::start_daemon("Xvfb", {"-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
      ASSERT_FALSE(xvfb_.line.empty()) << "Xvfb did not start";
    }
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
    server_processes_ = testing::processes_beside(xvfb_.pid);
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
    // Under a compositor, either comes first: the X connection's end, or an
    // X error on a window it took away.
    const std::string said = read_all(log), display = "the display :" + xvfb_.line;
    EXPECT_TRUE(said.find(display + " has gone") != std::string::npos ||
                (loss.server == Server::kWeston && said.find(display + " is going") != std::string::npos))
        << log_tail();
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

  testing::DaemonProcess xvfb_;  // the X server, or the compositor
  test_support::TempDir compositor_{"quorlin-weston"};
  std::vector<testing::AppProcess> processes_, server_processes_;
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
             Moment::kAnywhere},
        Loss{"CompositorEndedAsASaveIsWritten", "weston ended (SIGTERM) as a save is written", SIGTERM,
             Moment::kWriting, Server::kWeston},
        Loss{"CompositorKilledAsASaveIsWritten", "weston killed (SIGKILL) as a save is written", SIGKILL,
             Moment::kWriting, Server::kWeston}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.tag); });

TEST_F(GtkDisplayLossTest, TheXServerEndedWithNoSaveUnderWayEndsTheApplication) {
  run({"", "the X server ended (SIGTERM) between saves", SIGTERM, Moment::kIdle});
}

}  // namespace
}  // namespace quorlin
