// The whole application run as its own process on the test display (openbox
// on a display of this program's own), as a user's session runs it: started
// on a data root of its own, its window found through the window manager,
// and its processes (the web processes among them) looked at after it ended.
// The application is QUORLIN_BIN, a build with a fixture page as its web
// interface.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bench/gtk/process_tree.h"
#include "display.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace quorlin::testing {

// A process of the application's tree, told apart from a later process
// given its number by its start time.
struct AppProcess {
  pid_t pid;
  std::string name;
  std::string started;
};

// Its state and start time (from /proc), or nothing once it is gone.
inline std::optional<std::pair<char, std::string>> state_and_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // After the name: state (3rd field of the line) ... start time (22nd).
  if (f.size() < 20) return std::nullopt;
  return std::make_pair(f[0][0], f[19]);
}

// Whether `p` still runs (not ended, nor a zombie waiting to be reaped).
inline bool runs(const AppProcess& p) {
  auto now = state_and_start(p.pid);
  return now && now->second == p.started && now->first != 'Z' && now->first != 'X';
}

// Everything the application `app` runs beside it, its web processes among
// them.
inline std::vector<AppProcess> processes_beside(pid_t app) {
  std::vector<AppProcess> processes;
  for (pid_t p : bench::tree(app)) {
    if (p == app) continue;
    if (auto s = state_and_start(p)) processes.push_back({p, bench::command_name(p), s->second});
  }
  return processes;
}

class AppProcessTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    if (!TestDisplay::ensure_window_manager()) GTEST_SKIP() << "no display with openbox can be started";
    // The single instance below this test's own runtime folder.
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) bench::end_tree(pid_);
  }

  // Starts the application (`bin`) on data root `root`, its output into
  // `log`, with `env` set in its environment ("NAME=value" each) beside
  // this one's.
  void launch(const std::filesystem::path& root, const std::filesystem::path& log,
              const std::vector<std::string>& env = {}, const std::string& bin = QUORLIN_BIN) {
    const std::string data_root = root.string();
    // Built before fork(): the child only calls async-signal-safe functions.
    std::vector<std::string> vars = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var(*e);
      const std::string name = var.substr(0, var.find('='));
      if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; })) {
        vars.push_back(var);
      }
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The ending signals as a desktop starts it: not ignored, whatever
      // this process has (a test run as a background job ignores SIGINT).
      for (int s : {SIGTERM, SIGHUP, SIGINT}) ::signal(s, SIG_DFL);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const char* argv[] = {bin.c_str(), "--data-root", data_root.c_str(), nullptr};
      ::execve(bin.c_str(), const_cast<char* const*>(argv), envp.data());
      std::_Exit(127);
    }
    ::close(out);
  }
  // The window manager's id of the application's window (empty: none yet).
  std::string listed_window() const {
    std::string listing;
    if (FILE* p = ::popen("wmctrl -lp", "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
      ::pclose(p);
    }
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, desktop, pid;
      if (fields >> id >> desktop >> pid && pid == std::to_string(pid_)) return id;
    }
    return {};
  }
  // Waits (polling) until `done`; false after `limit` (a minute: a hung
  // application fails the test rather than stalling it).
  template <class Done>
  bool wait_for(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // After the application has ended: none of `processes` outlives it. A web
  // process left behind would end on its own only once WebKit's own
  // fallback gives up waiting for it (10 s after its application has
  // gone), so the wait here stays below that.
  void expect_all_ended(const std::vector<AppProcess>& processes) const {
    wait_for([&] { return std::none_of(processes.begin(), processes.end(), runs); }, std::chrono::seconds(8));
    for (const AppProcess& p : processes) {
      EXPECT_FALSE(runs(p)) << p.name << " (" << p.pid << ") outlived the application";
    }
  }

  test_support::TempDir runtime_{"quorlin-run"};
  pid_t pid_ = -1;
};

}  // namespace quorlin::testing
