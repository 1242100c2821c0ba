// SIGTERM, SIGHUP and SIGINT sent to quorlin-headless end it as the end of
// its input does: every line it has read is handled, a write being made is
// finished (its file whole), a call whose bytes wait for memory is made
// once room comes or refused with the budget's text, and the program ends
// with status 0. A signal of another kind during that end joins it; the
// same signal again ends it early, with status 128 and the signal's number,
// once the writes under way are made. A signal during start-up, from the
// program's first step on, ends it in order too.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/headless_process.h"
#include "support/black_png.h"
#include "support/file_contents.h"
#include "support/noise.h"
#include "util/encoding.h"

// A namespace of its own: the test programs are built as one unit.
namespace headless_signals {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::noise;
using quorlin::test_support::read_all;

constexpr std::size_t kMiB = 1024 * 1024;

json write_call(int id, const std::string& window, const fs::path& path, const std::string& bytes) {
  return {{"id", id},
          {"invoke", "plugin:fs|write_file"},
          {"window", window},
          {"args", {{"path", path.string()}}},
          {"bytes", quorlin::encoding::base64_encode(bytes)}};
}

// Reads the output to its end (the process ends by itself: its input stays
// open) and answers the exit status.
int ended(HeadlessProcess& app) {
  app.read_until([](const ordered_json&) { return false; });
  return app.finish();
}

// Every call answered, by id: "ok", or its error.
std::map<int, std::string> answers(const HeadlessProcess& app) {
  std::map<int, std::string> out;
  for (const auto& line : app.seen()) {
    if (!line.contains("id") || !line["id"].is_number() || !(line.contains("ok") || line.contains("error"))) continue;
    out[line["id"].get<int>()] = line.value("ok", false) ? "ok" : line["error"].get<std::string>();
  }
  return out;
}

// Whether the program logged that it took `signal`.
bool took(const HeadlessProcess& app, const std::string& signal) {
  for (const auto& line : app.seen()) {
    if (line.contains("log") && line["log"].get<std::string>().find(signal + " received") != std::string::npos) {
      return true;
    }
  }
  return false;
}

struct Ending {
  const char* name;
  int signal;    // 0: the input ends
  int then = 0;  // a signal of another kind right after it
};

std::string name(int signal) { return signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT"; }

// Whether `pid` has taken its first step: SIGTERM held or caught (its
// SigBlk or SigCgt in /proc), no longer ended by its default action. Before
// it, a signal ends any program by its default action (the kernel is still
// starting it): no program can take that one.
bool first_step_taken(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if ((mask & (1ull << (SIGTERM - 1))) != 0) return true;
  }
  return false;
}

// Whether `pid` watches SIGTERM (its own handler is installed: SigCgt in
// /proc).
bool watching(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    }
  }
  return false;
}

// A document saved twice, 16 MiB each, the second save on its way to the
// disk when the program is told to end: its file holds the second save
// whole, every call is answered, and the status is 0 (the input ending is
// the honest case beside the signals).
TEST(HeadlessSignals, ASaveBeingMadeWhenTheProgramIsToldToEndIsFinished) {
  const std::string first = noise(16 * kMiB), second = noise(16 * kMiB + 1).substr(1);
  const Ending endings[] = {{"the input ends", 0},       {"SIGTERM", SIGTERM},
                            {"SIGHUP", SIGHUP},           {"SIGINT", SIGINT},
                            {"SIGTERM then SIGHUP", SIGTERM, SIGHUP}, {"SIGINT then SIGTERM", SIGINT, SIGTERM}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const fs::path data = app.root() / "data", document = data / "document.bin";
    fs::create_directories(data);
    ASSERT_EQ(app.call_request(write_call(0, "main", document, first))["ok"], true);
    app.send(write_call(1000, "main", document, second));
    // Answered once the save ahead of it in its window has been handed on.
    ASSERT_EQ(app.call("plugin:app|version")["ok"], true);
    if (ending.signal != 0) {
      ASSERT_EQ(::kill(app.pid(), ending.signal), 0);
      if (ending.then != 0) {
        ASSERT_EQ(::kill(app.pid(), ending.then), 0);
      }
      EXPECT_EQ(ended(app), 0);
      EXPECT_TRUE(took(app, name(ending.signal)));
      if (ending.then != 0) {
        EXPECT_TRUE(took(app, name(ending.then)));
      }
    } else {
      EXPECT_EQ(app.finish(), 0);
    }
    EXPECT_EQ(answers(app)[1000], "ok");
    EXPECT_TRUE(read_all(document) == second) << read_all(document).size() << " bytes on disk";
  }
}

// A window holds nearly the whole of the pages' memory with images, and
// another window's 2 MiB write waits for room when SIGTERM comes. The end
// waits for it: made when the holder let go before the signal (the honest
// case), else refused with the budget's text once nothing it waits for
// moves, and every call answered, status 0. A second SIGTERM during that
// end ends the program at once, with status 143.
TEST(HeadlessSignals, AWriteWaitingForMemoryIsAnsweredAndASecondSignalEndsAtOnce) {
  struct Case {
    const char* name;
    bool let_go;  // the holder lets its images go before the signal
    bool again;   // a second signal during the end
  };
  const Case cases[] = {{"room comes", true, false}, {"no room comes", false, false}, {"a second signal", false, true}};
  const std::string bytes = noise(2 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const fs::path data = app.root() / "data", written = data / "written.bin";
    fs::create_directories(data);
    std::vector<std::string> windows;
    for (int i = 0; i < 2; ++i) {
      auto opened = app.call("open_focus_window", {{"path", "/notes/" + std::to_string(i + 1)}, {"title", "Notes"}});
      ASSERT_EQ(opened["ok"], true) << opened.dump();
      windows.push_back(opened["value"].get<std::string>());
    }
    const std::string &holder = windows[0], &writer = windows[1];
    // 64 MiB of pixels three times, and 63 MiB: less than 1 MiB is left.
    const fs::path square = data / "square.png", shorter = data / "shorter.png";
    ASSERT_TRUE(quorlin::test_support::write_black_png(square, 4096, 4096));
    ASSERT_TRUE(quorlin::test_support::write_black_png(shorter, 4096, 4032));
    std::vector<int> images;
    for (const fs::path& image : {square, square, square, shorter}) {
      auto held = app.call("plugin:image|from_path", {{"path", image.string()}}, holder);
      ASSERT_EQ(held["ok"], true) << held.dump();
      images.push_back(held["value"].get<int>());
    }
    app.send(write_call(1000, writer, written, bytes));
    if (c.let_go) {
      for (int rid : images) EXPECT_EQ(app.call("plugin:resources|close", {{"rid", rid}}, holder)["ok"], true);
    }
    // Answered after the write was taken (its window's turn came first).
    ASSERT_EQ(app.call("plugin:app|version", json::object(), holder)["ok"], true);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    if (c.again) {
      ASSERT_FALSE(app.read_until([](const ordered_json& line) {
                        return line.contains("log") &&
                               line["log"].get<std::string>().find("SIGTERM received") != std::string::npos;
                      }).is_null());
      ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
      EXPECT_EQ(ended(app), 143);
      continue;
    }
    EXPECT_EQ(ended(app), 0);
    const std::string answer = answers(app)[1000];
    if (c.let_go) {
      EXPECT_EQ(answer, "ok");
      EXPECT_TRUE(read_all(written) == bytes);
    } else {
      EXPECT_NE(answer.find("the byte body of plugin:fs|write_file needs"), std::string::npos) << answer;
      EXPECT_FALSE(fs::exists(written));
    }
  }
}

// SIGTERM during start-up, from the program's first step (its launcher's
// first instruction, before the program's libraries are loaded: the first
// sends come while they load) until the input is read: 0 to 135 ms later,
// each is logged and the program ends with status 0, as at the end of its
// input.
TEST(HeadlessSignals, ASignalDuringStartUpEndsTheProgramInOrder) {
  for (int ms = 0; ms <= 135; ms += 15) {
    SCOPED_TRACE(std::to_string(ms) + " ms after the first step");
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!first_step_taken(app.pid()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(first_step_taken(app.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(ended(app), 0);
    EXPECT_TRUE(took(app, "SIGTERM"));
  }
}

// Started under nohup (SIGHUP ignored) or as a background job of a shell
// without job control (SIGINT ignored): that signal leaves the program
// running and answering, and SIGTERM then ends it in order, status 0.
TEST(HeadlessSignals, ASignalItsStarterIgnoredLeavesItRunning) {
  for (int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(name(ignored) + " ignored");
    HeadlessProcess app(QUORLIN_HEADLESS_BIN, {}, {ignored});
    ASSERT_EQ(app.call("plugin:app|version")["ok"], true);
    ASSERT_EQ(::kill(app.pid(), ignored), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(ended(app), 0);
    EXPECT_TRUE(took(app, "SIGTERM"));
    EXPECT_FALSE(took(app, name(ignored)));
  }
}

// The exit status of `pid` once it has ended by itself, within `limit`
// (-1 if it has not), left to be reaped (its output is not read meanwhile).
int ended_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return info.si_code == CLD_EXITED ? info.si_status : 1000 + info.si_status;
    }
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGTERM twice, 200 ms apart, while nothing the program writes goes out:
// its client stopped reading (the pipe full, a large answer half written),
// or its output is a terminal whose output is stopped (Ctrl+S). The second
// still ends it at once, with 143, within 10 s (its threads stuck on the
// output, holding its lock and the log's, hold nothing of that end).
TEST(HeadlessSignals, ASecondSignalEndsItWhileItsOutputIsStuck) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "a stopped terminal" : "the client stopped reading");
    const fs::path root = fs::temp_directory_path() / ("quorlin-stuck-output-" + std::to_string(::getpid()));
    const fs::path data = root / "data", file = data / "large.bin";
    fs::create_directories(data);
    std::ofstream(file, std::ios::binary) << noise(4 * kMiB);
    int output[2] = {-1, -1};
    if (terminal) {
      output[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(output[0], 0);
      ASSERT_EQ(::grantpt(output[0]), 0);
      ASSERT_EQ(::unlockpt(output[0]), 0);
      output[1] = ::open(::ptsname(output[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(output[1], 0);
      // Ctrl+S: the terminal's output stops; a write to it waits.
      ASSERT_EQ(::tcflow(output[1], TCOOFF), 0);
    } else {
      // Never read.
      ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    }
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const std::string bin = QUORLIN_HEADLESS_BIN, root_arg = root.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int s : {SIGTERM, SIGHUP, SIGINT}) ::signal(s, SIG_DFL);
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::dup2(output[1], 2);
      ::execl(bin.c_str(), bin.c_str(), "--data-root", root_arg.c_str(), nullptr);
      std::_Exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(input[0]);
    // Two signals before its watch would be one, pending: it waits for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!watching(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(watching(pid));
    std::string calls;
    for (int id = 1; id <= 2; ++id) {
      calls += json{{"id", id}, {"invoke", "plugin:fs|read_file"}, {"window", "main"},
                    {"args", {{"path", file.string()}}}}.dump() + "\n";
    }
    EXPECT_EQ(::write(input[1], calls.data(), calls.size()), static_cast<ssize_t>(calls.size()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(ended_within(pid, std::chrono::seconds(10)), 143);
    ::kill(pid, SIGKILL);  // what a failed case leaves
    ::waitpid(pid, nullptr, 0);
    for (int fd : {input[1], output[0], output[1]}) ::close(fd);
    fs::remove_all(root);
  }
}

}  // namespace headless_signals
