// What a page opens with the user's applications is the user's. The page
// opens a file of its own (opener.openPath) through the real xdg-open, with
// no desktop environment set, so that xdg-open runs the default application
// in the foreground and waits for it; the default application is a stand-in
// registered for text files through a data and config folder of the test's
// own (mimeapps.list and a .desktop file). Then the program is ended: by
// SIGTERM (its orderly end), SIGTERM twice and SIGINT twice (an end at once,
// the page holding the orderly end in `beforeunload`), and its X server's
// end (an Xvfb of the case's own). Each time the stand-in still runs once
// the program has ended, as a process outside the program's session and
// tree, started with each signal's default action (SIGPIPE not ignored), no
// signal blocked and no descriptor but the standard three. The honest case
// beside it: the program's own processes (web processes, bwrap) are gone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "daemon_process.h"

namespace quorlin {
namespace {

using test_support::read_all;
using testing::runs;

struct Ending {
  const char* tag;  // the test's name
  const char* name;
  int signal;          // sent to the program; 0: its X server is ended instead
  bool twice = false;  // sent again once the first is logged
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.tag; }

// A field of /proc/<pid>/status ("SigIgn", "SigBlk"...).
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

// The descriptors a process holds open.
std::vector<std::string> descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class OpenedAppFixture : public testing::AppProcessTest {
 protected:
  void TearDown() override {
    AppProcessTest::TearDown();
    if (opened_.pid > 0 && runs(opened_)) ::kill(opened_.pid, SIGKILL);
    testing::stop_daemon(xvfb_);
  }

  // The stand-in application and its registration as the default one for
  // text files, below `root`; the environment the program runs with. The
  // stand-in tells its number next to the file it opens and runs on as
  // sleep; or, with `seen`, it adds what it got (GDK_BACKEND, the soft
  // open-file limit) to a line of FILE.seen and ends.
  std::vector<std::string> user_applications(const std::filesystem::path& root, bool seen = false) {
    const auto apps = root / "share" / "applications", config = root / "config";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(config);
    const auto stand_in = root / "stand-in";
    if (seen) {
      std::ofstream(stand_in) << "#!/bin/sh\necho \"${GDK_BACKEND-unset} $(ulimit -Sn)\" >> \"$1.seen\"\n";
    } else {
      std::ofstream(stand_in) << "#!/bin/sh\necho $$ > \"$1.pid\"\nexec sleep 600\n";
    }
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    std::ofstream(apps / "quorlin-stand-in.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << stand_in.string()
        << " %f\nMimeType=text/plain;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/plain=quorlin-stand-in.desktop\n";
    return {"XDG_DATA_HOME=" + (root / "share").string(), "XDG_CONFIG_HOME=" + config.string(),
            "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=", "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID="};
  }

  testing::AppProcess opened_{-1, "", ""};
  testing::DaemonProcess xvfb_;
};

class GtkOpenedAppTest : public OpenedAppFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(GtkOpenedAppTest, WhatThePageOpenedOutlivesTheProgram) {
  const Ending& ending = GetParam();
  SCOPED_TRACE(ending.name);
  test_support::TempDir root{"quorlin-opened"};
  const auto data = root.path() / "local-data";
  std::filesystem::create_directories(data);
  const auto note = data / "note.txt";
  std::ofstream(note) << "a note the user edits\n";
  // The orderly end held by the page (the second signal ends it at once).
  std::ofstream(data / "plan.json") << nlohmann::json{{"size", 1024},        {"every", 600'000},
                                                      {"draft", 0},          {"event", "beforeunload"},
                                                      {"spin", ending.twice}, {"open", note.string()}}
                                           .dump();
  std::vector<std::string> env = user_applications(root.path());
  if (ending.signal == 0) {
    xvfb_ = testing::start_daemon("Xvfb", {"-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    ASSERT_FALSE(xvfb_.line.empty()) << "Xvfb did not start";
    env.push_back("DISPLAY=:" + xvfb_.line);
  }
  const auto log = root.path() / "output.log";
  launch(root.path(), log, env);
  ASSERT_GT(pid_, 0);
  auto log_tail = [&] { return "the application's output:\n" + read_all(log); };
  const auto pid_file = note.string() + ".pid";
  ASSERT_TRUE(wait_for([&] {
    return (std::filesystem::exists(data / "opened") && std::atoi(read_all(pid_file).c_str()) > 0) ||
           std::filesystem::exists(data / "failed");
  })) << log_tail();
  ASSERT_FALSE(std::filesystem::exists(data / "failed")) << read_all(data / "failed");
  const pid_t app = std::atoi(read_all(pid_file).c_str());
  // Once the stand-in has become sleep (its first step done).
  ASSERT_TRUE(wait_for([&] { return bench::command_name(app) == "sleep"; })) << bench::command_name(app);
  const auto started = testing::state_and_start(app);
  ASSERT_TRUE(started);
  opened_ = {app, "the opened application", started->second};

  // How it was started: as a desktop's launcher starts a program.
  EXPECT_EQ(status_field(app, "SigIgn"), "0000000000000000") << "signals ignored";
  EXPECT_EQ(status_field(app, "SigBlk"), "0000000000000000") << "signals blocked";
  const std::vector<std::string> fds = descriptors(app);
  EXPECT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  EXPECT_TRUE(!fds.empty() && fds[0] == "0 -> /dev/null") << ::testing::PrintToString(fds);
  EXPECT_NE(::getsid(app), ::getsid(pid_));
  const std::vector<pid_t> below = bench::tree(pid_);
  EXPECT_EQ(std::count(below.begin(), below.end(), app), 0) << "the opened application is below the program";

  const std::vector<testing::AppProcess> processes = testing::processes_beside(pid_);
  if (ending.signal == 0) {
    testing::stop_daemon(xvfb_);
  } else {
    ASSERT_EQ(::kill(pid_, ending.signal), 0);
    if (ending.twice) {
      ASSERT_TRUE(wait_for([&] { return read_all(log).find("received") != std::string::npos; })) << log_tail();
      ASSERT_EQ(::kill(pid_, ending.signal), 0);
    }
  }
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
  pid_ = -1;
  expect_all_ended(processes);
  EXPECT_TRUE(runs(opened_)) << "the application the page opened was ended; " << log_tail();
}

// What the user's applications get is the starter's, before a relaunch and
// after each one: the user's GDK_BACKEND (the program sets it aside for
// itself) and the open-file limit the program found at its start (it
// raises its own). The page opens its note at each of three boots.
using GtkOpenedAppRelaunchTest = OpenedAppFixture;

TEST_F(GtkOpenedAppRelaunchTest, WhatThePageOpensGetsTheStartersSettings) {
  test_support::TempDir root{"quorlin-opened"};
  const auto data = root.path() / "local-data";
  std::filesystem::create_directories(data);
  const auto note = data / "note.txt";
  std::ofstream(note) << "a note the user edits\n";
  std::ofstream(data / "plan.json") << nlohmann::json{{"size", 1024},     {"every", 150},        {"draft", 0},
                                                      {"event", "pagehide"}, {"spin", false},   {"open", note.string()},
                                                      {"relaunch", 2}}
                                           .dump();
  std::ofstream(data / "go") << "go";
  std::vector<std::string> env = user_applications(root.path(), true);
  env.push_back("GDK_BACKEND=wayland");
  // The starter's soft limit: one the program would not keep (it raises
  // its own to the hard limit).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 1000) GTEST_SKIP() << "the hard open-file limit is 1000";
  rlimit starter = before;
  starter.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starter), 0);
  const auto log = root.path() / "output.log";
  launch(root.path(), log, env);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(pid_, 0);
  auto log_tail = [&] { return "the application's output:\n" + read_all(log); };
  const auto seen = note.string() + ".seen";
  auto lines = [&] {
    std::istringstream in(read_all(seen));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(wait_for([&] {
    return (read_all(data / "boots") == "3" && lines().size() >= 3) || std::filesystem::exists(data / "failed");
  })) << log_tail() << read_all(seen);
  ASSERT_FALSE(std::filesystem::exists(data / "failed")) << read_all(data / "failed");
  EXPECT_EQ(lines(), (std::vector<std::string>(3, "wayland 1000"))) << log_tail();
  // The program itself runs with its raised limit.
  EXPECT_EQ(read_all("/proc/" + std::to_string(pid_) + "/limits").find("Max open files            1000 "),
            std::string::npos);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
  pid_ = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, GtkOpenedAppTest,
    ::testing::Values(Ending{"SigtermOnce", "SIGTERM (the orderly end)", SIGTERM},
                      Ending{"SigtermTwice", "SIGTERM twice (an end at once)", SIGTERM, true},
                      Ending{"SigintTwice", "SIGINT twice (an end at once)", SIGINT, true},
                      Ending{"XServerEnded", "the X server ended (the display's loss)", 0}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.tag); });

}  // namespace
}  // namespace quorlin
