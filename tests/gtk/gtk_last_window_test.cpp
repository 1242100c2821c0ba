// The application's last window closed as a user closes it (the window
// manager's close, openbox on a display of this program's own) or by its
// page: the process ends once what its page wrote as it went, and the
// writes it still had on their way, are on disk exact; and no web process
// of the application outlives it, also where its page never returns from a
// script. The application runs whole, built with the page of
// last_window_dist as its web interface (see that page for its plan).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "draft_bytes.h"

namespace quorlin {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::read_all;
constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

// What the fixture page does (last_window_dist/assets/last_window.js).
struct Plan {
  const char* name;
  const char* event;  // nullptr: the writes are made on `go`, without waiting
  bool own_close;     // the page closes its window, else the window manager
  int close_after_ms;  // writes made on `go`: the window manager's close this long after
  std::vector<std::size_t> drafts;
  std::vector<std::size_t> appends;
  bool spin = false;  // the event's listener never returns
  bool exit = false;  // the page asks the application to end, then never returns
};

class GtkLastWindowTest : public testing::AppProcessTest {
 protected:
  // Runs the application on `plan` and closes its last window as the plan
  // says; checks that the process ends by itself, its writes are all on
  // disk exact, and none of its processes outlives it.
  void run(const Plan& plan) {
    SCOPED_TRACE(plan.name);
    test_support::TempDir root{"quorlin-last"};
    const auto data = root.path() / "local-data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "plan.json") << nlohmann::json{{"event", plan.event ? nlohmann::json(plan.event) : nullptr},
                                                        {"ownClose", plan.own_close}, {"drafts", plan.drafts},
                                                        {"appends", plan.appends}, {"spin", plan.spin},
                                                        {"exit", plan.exit}}
                                             .dump();
    const auto log = root.path() / "output.log";
    launch(root.path(), log);
    ASSERT_GT(pid_, 0);
    auto log_tail = [&] { return "the application's output:\n" + read_all(log); };
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(data / "ready"); })) << log_tail();
    // The window the user closes, as the window manager lists it.
    std::string window;
    if (!plan.own_close && !plan.exit) {
      ASSERT_TRUE(wait_for([&] { return !(window = listed_window()).empty(); }));
    }
    // Everything the application runs beside it, its web processes among them.
    const std::vector<testing::AppProcess> processes = testing::processes_beside(pid_);
    const auto closed = Clock::now();
    if (plan.event == nullptr) {
      std::ofstream(data / "go").flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(plan.close_after_ms));
    }
    if (!window.empty()) {
      ASSERT_EQ(std::system(fmt::format("wmctrl -i -c {}", window).c_str()), 0);
    }
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
    pid_ = -1;
    const auto ended = Clock::now();
    std::printf("%s: the process ended %lld ms after the close\n", plan.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed).count()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << log_tail();
    for (std::size_t i = 0; i < plan.drafts.size(); ++i) {
      const std::string got = read_all(data / fmt::format("out.{}", i));
      EXPECT_TRUE(got == testing::draft_bytes(plan.drafts[i], static_cast<int>(i)))
          << "draft " << i << " of " << plan.drafts[i] << " bytes: " << got.size() << " on disk";
    }
    std::string appended;
    for (std::size_t i = 0; i < plan.appends.size(); ++i) {
      appended += testing::draft_bytes(plan.appends[i], 100 + static_cast<int>(i));
    }
    const std::string got = read_all(data / "out.log");
    EXPECT_TRUE(got == appended) << "appended " << got.size() << " bytes of " << appended.size();
    // The application ended its processes as it ended.
    expect_all_ended(processes);
  }
};

// The drafts a page writes as its window goes (the last window, closed by
// the user): all on disk exact, the appends after the drafts, once the
// process has ended by itself. (The page's own close() and writes still on
// their way at the close are gtk_close_test's and gtk_order_test's.)
TEST_F(GtkLastWindowTest, TheLastWindowsWritesReachTheDiskBeforeTheProcessEnds) {
  const Plan plans[] = {
      {"pagehide drafts, the user's close", "pagehide", false, 0, {kKiB, 8 * kMiB}, {16}},
      {"beforeunload drafts, the user's close", "beforeunload", false, 0, {kKiB, kMiB + kKiB, 8 * kMiB}, {16}},
  };
  for (const Plan& plan : plans) run(plan);
}

// A page that never returns holds nothing up: the last window whose page
// loops forever in `pagehide` (after its draft) goes at its page's bound,
// its draft kept; a page that asks the application to end and then loops
// forever ends with it.
TEST_F(GtkLastWindowTest, NoWebProcessOutlivesTheApplication) {
  Plan spin{"pagehide never returns", "pagehide", false, 0, {kKiB}, {}};
  spin.spin = true;
  Plan exit{"the page asks to end, then never returns", nullptr, true, 0, {}, {}};
  exit.exit = exit.spin = true;
  for (const Plan& plan : {spin, exit}) run(plan);
}

// An exit request ends the application as its menu's Quit does: its window
// closes as the user closes it, so the writes its page made just before
// asking (not awaited: their bytes still on their way, the large ones as a
// POST) are made before the process ends, exact.
TEST_F(GtkLastWindowTest, AnExitRequestMakesTheWritesOnTheirWayFirst) {
  Plan exit{"writes, then the page asks to end", nullptr, true, 0, {kKiB, 8 * kMiB, 20 * kMiB}, {16, 2 * kMiB}};
  exit.exit = true;
  run(exit);
}

}  // namespace
}  // namespace quorlin
