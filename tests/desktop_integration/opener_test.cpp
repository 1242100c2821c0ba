// The opener: the headless one records and reports, the Linux one runs the
// opener program with the target as its one argument, detached from the
// program: the program's end at once leaves it running.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/end_at_once.h"
#include "platform/linux/xdg_opener.h"
#include "tests/desktop_integration/integration_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace quorlin::testing {
namespace {

using OpenerTest = IntegrationTest;

TEST_F(OpenerTest, HeadlessOpenerRecordsAndReports) {
  auto opener = app().try_state<platform::Opener>();
  ASSERT_TRUE(opener);
  ASSERT_TRUE(opener->open("https://example.com/a?b=1"));
  ASSERT_TRUE(opener->open("/home/me/file with spaces.txt"));
  EXPECT_EQ(platform_->opener().opened(),
            (std::vector<std::string>{"https://example.com/a?b=1", "/home/me/file with spaces.txt"}));
  EXPECT_EQ(reports(), (std::vector<std::string>{R"({"opened":"https://example.com/a?b=1"})",
                                                 R"({"opened":"/home/me/file with spaces.txt"})"}));
  platform_->opener().fail_next("no opener");
  auto failed = opener->open("https://example.com/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no opener");
}

TEST(XdgOpener, OneArgumentNeverAnOption) {
  platform::XdgOpener opener("true");
  EXPECT_TRUE(opener.open("https://example.com/?q=$(touch /tmp/x);`id`"));
  const struct {
    std::string target;
    std::string error;
  } refused[] = {
      {"", "nothing to open"},
      {"--help", "refusing to open --help: it reads as an option"},
      {std::string("a\0b", 3), "refusing to open a target with a NUL byte"},
  };
  for (const auto& r : refused) {
    auto st = opener.open(r.target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), r.error);
  }
  auto missing = platform::XdgOpener("quorlin-no-such-opener").open("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot run quorlin-no-such-opener: No such file or directory");
}

// A field of /proc/<pid>/status ("SigIgn"...), or of /proc/<pid>/stat.
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(test_support::read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

// A program that ignores SIGPIPE, blocks SIGUSR1, holds a descriptor open
// and has a process of its own below it opens a file; the opener (a
// stand-in: it writes its number into the file it opens, then runs on as
// sleep) starts as a desktop's launcher starts a program, and the program's
// end at once (end_descendants) ends its own process and not the opener.
TEST(XdgOpener, StartsDetachedAndOutlivesTheProgramsEndAtOnce) {
  test_support::TempDir dir{"quorlin-opener"};
  const auto stand_in = dir.path() / "stand-in", opened = dir.path() / "opened.pid";
  std::ofstream(stand_in) << "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 600\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  const pid_t program = ::fork();
  if (program == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    (void)::open("/dev/null", O_RDONLY);  // not close-on-exec
    const pid_t own = ::fork();
    if (own == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!platform::XdgOpener(stand_in.string()).open(opened.string())) ::_exit(2);
    for (int i = 0; i < 1000 && !std::filesystem::exists(opened); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    platform::end_descendants(std::chrono::seconds(5));
    ::_exit(platform::descendants(::getpid()).empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const pid_t pid = std::atoi(test_support::read_all(opened).c_str());
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1000 && test_support::read_all("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status_field(pid, "State").substr(0, 1), "S") << "the opened program does not run on";
  EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec), "/dev/null");
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(status_field(pid, "PPid"), std::to_string(program));
  ::kill(pid, SIGKILL);
}

// The variables the program took out of its own environment for itself
// (GDK_BACKEND) reach what it opens with their user's values, once each; the
// rest of its environment reaches it as it is.
TEST(XdgOpener, WhatItOpensGetsTheUsersEnvironmentBack) {
  test_support::TempDir dir{"quorlin-opener-env"};
  const auto stand_in = dir.path() / "stand-in", seen = dir.path() / "seen";
  std::ofstream(stand_in) << "#!/bin/sh\nenv > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  ::setenv("QUORLIN_OPENER_KEPT", "kept as it is", 1);
  ::setenv("GDK_BACKEND", "x11", 1);  // the program's own value, not the user's
  const bool started =
      static_cast<bool>(platform::XdgOpener(stand_in.string(), {{"GDK_BACKEND", "wayland"}}).open(seen.string()));
  ::unsetenv("QUORLIN_OPENER_KEPT");
  ::unsetenv("GDK_BACKEND");
  ASSERT_TRUE(started);
  for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream in(test_support::read_all(seen));
  std::vector<std::string> backend, kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("GDK_BACKEND=", 0) == 0) backend.push_back(line);
    if (line.rfind("QUORLIN_OPENER_KEPT=", 0) == 0) kept.push_back(line);
  }
  EXPECT_EQ(backend, (std::vector<std::string>{"GDK_BACKEND=wayland"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"QUORLIN_OPENER_KEPT=kept as it is"}));
}

}  // namespace
}  // namespace quorlin::testing
