// The application told to end while its page autosaves a 20 MiB document
// (each save awaited, one every 150 ms), the end coming mid-save (openbox on
// a display of this program's own). The endings are those of a desktop
// session: SIGTERM, SIGHUP or SIGINT alone; SIGTERM then SIGHUP at once or
// 50 ms apart (a session's scope stopped), to the program or to every
// process of its tree; the session bus gone (the program on a bus daemon of
// the test's own, which the test ends), alone or with SIGTERM. Each ends it
// as the menu's Quit does: once the process has ended by itself, with
// status 0, its document on disk is a whole save no older than the last one
// its page was answered ok for, the draft the page wrote in `pagehide` is on
// disk exact (not where its web process got the signals too), and none of
// its processes (web processes, bwrap) outlives it. The user's close of the
// window is the honest case beside them. The same signal received again
// during that end (Ctrl+C twice) ends the program early, with 128 and the
// signal's number, yet only once the save being written is whole, and its
// processes end with it. The application runs whole, built with the page of
// bench/gtk/signal_dist as its web interface (see that page for its plan).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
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

// The session bus gone, as a second event's kind.
constexpr int kBusGone = -1;

struct Ending {
  const char* name;
  int signal;              // 0: the user closes the window; kBusGone: the session bus ends
  int then = 0;            // a second event (a signal, or kBusGone), or none
  int after_ms = 0;        // the second's delay after the first; -1: once the first is logged
  bool tree = false;       // the signals go to every process of the program's tree
  bool early = false;      // the second is a repeat: the program ends early, status 128 + it
};

// A session bus of the test's own (dbus-daemon --session), ended by end().
class OwnBus {
 public:
  OwnBus() {
    if (FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r")) {
      char line[1024];
      if (std::fgets(line, sizeof line, p) != nullptr) address_ = line;
      if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
      ::pclose(p);
    }
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~OwnBus() { end(); }
  bool up() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }
  void end() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = -1;
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

class GtkSignalTest : public testing::AppProcessTest {
 protected:
  void TearDown() override {
    AppProcessTest::TearDown();
    // What a failed case may have left.
    for (const testing::AppProcess& p : processes_) {
      if (runs(p)) ::kill(p.pid, SIGKILL);
    }
  }

  // Sends `event` to the program (and to every process of its tree).
  void send(int event, bool tree, OwnBus& bus) {
    if (event == kBusGone) {
      bus.end();
      return;
    }
    ASSERT_EQ(::kill(pid_, event), 0);
    if (!tree) return;
    for (const testing::AppProcess& p : processes_) {
      if (runs(p)) ::kill(p.pid, event);
    }
  }

  void run(const Ending& ending) {
    SCOPED_TRACE(ending.name);
    test_support::TempDir root{"quorlin-signal"};
    const auto data = root.path() / "local-data";
    std::filesystem::create_directories(data);
    // The early end's case: its page never returns from `beforeunload`, so
    // the orderly end waits for its bound (seconds) when the repeat comes.
    std::ofstream(data / "plan.json") << nlohmann::json{{"size", kDocument},
                                                        {"every", 150},
                                                        {"draft", kDraft},
                                                        {"event", ending.early ? "beforeunload" : "pagehide"},
                                                        {"spin", ending.early}}
                                             .dump();
    const bool on_own_bus = ending.signal == kBusGone || ending.then == kBusGone;
    OwnBus bus;
    std::vector<std::string> env;
    if (on_own_bus) {
      ASSERT_TRUE(bus.up()) << "dbus-daemon --session could not be started";
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    }
    const auto log = root.path() / "output.log";
    launch(root.path(), log, env);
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
      send(ending.signal, ending.tree, bus);
    }
    if (ending.then != 0) {
      if (ending.after_ms < 0) {
        ASSERT_TRUE(wait_for([&] { return read_all(log).find("received: ") != std::string::npos; })) << log_tail();
      } else if (ending.after_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ending.after_ms));
      }
      send(ending.then, ending.tree, bus);
    }
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << log_tail();
    pid_ = -1;
    const int expected = ending.early ? 128 + ending.then : 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected)
        << "status " << status << ", expected exit " << expected << "; " << log_tail();
    // The last save answered ok, or the one after it, whole.
    const int last = saved();
    const std::string document = read_all(data / "document.bin");
    EXPECT_TRUE(document == testing::draft_bytes(kDocument, last % 128) ||
                document == testing::draft_bytes(kDocument, (last + 1) % 128))
        << document.size() << " bytes on disk, the last save answered ok was " << last << "; " << log_tail();
    if (!ending.early && !ending.tree) {
      EXPECT_TRUE(read_all(data / "draft.bin") == testing::draft_bytes(kDraft, 200)) << "the pagehide draft";
    }
    if (on_own_bus) {
      // The bus's loss is an end event of its own: GLib raised no SIGTERM
      // for it.
      const std::string out = read_all(log);
      EXPECT_NE(out.find("the session bus closed"), std::string::npos) << log_tail();
      if (ending.signal != SIGTERM && ending.then != SIGTERM) {
        EXPECT_EQ(out.find("SIGTERM received"), std::string::npos) << log_tail();
      }
    }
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

// A session's end: a signal of another kind, or the bus's loss, joins the
// orderly end under way and cuts nothing.
TEST_F(GtkSignalTest, AnotherEndEventDuringTheOrderlyEndJoinsIt) {
  const Ending endings[] = {
      {"SIGTERM then SIGHUP at once", SIGTERM, SIGHUP},
      {"SIGTERM then SIGHUP at once, to every process", SIGTERM, SIGHUP, 0, true},
      {"SIGTERM then SIGHUP 50 ms later", SIGTERM, SIGHUP, 50},
      {"the session bus gone", kBusGone},
      {"the session bus gone with SIGTERM", kBusGone, SIGTERM},
      {"SIGTERM with the session bus gone", SIGTERM, kBusGone},
  };
  for (const Ending& ending : endings) run(ending);
}

// The same signal again ends the program early: the save under way is
// finished first, and every process of the program ends with it.
TEST_F(GtkSignalTest, TheSameSignalAgainEndsItEarlyOnceTheSaveIsWhole) {
  const Ending endings[] = {
      {"SIGINT twice, 20 ms apart", SIGINT, SIGINT, 20, false, true},
      {"SIGTERM twice", SIGTERM, SIGTERM, -1, false, true},
  };
  for (const Ending& ending : endings) run(ending);
}

// SIGTERM during start-up, from the program's first step (SIGTERM held or
// caught, in /proc) to its window being made: each is logged, the program
// ends with status 0, and nothing of it is left (no window half made
// outlives it, nor a web process).
TEST_F(GtkSignalTest, ASignalDuringStartUpEndsItInOrder) {
  auto first_step_taken = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigCgt:", 0) != 0) continue;
      if ((std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0) return true;
    }
    return false;
  };
  for (int ms : {0, 20, 50, 100, 200, 400, 800}) {
    SCOPED_TRACE(std::to_string(ms) + " ms after the first step");
    test_support::TempDir root{"quorlin-signal"};
    const auto log = root.path() / "output.log";
    launch(root.path(), log);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_for([&] { return first_step_taken(pid_); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    processes_ = testing::processes_beside(pid_);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << read_all(log);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << read_all(log);
    EXPECT_NE(read_all(log).find("SIGTERM received: the application ends as at Quit"), std::string::npos)
        << read_all(log);
    expect_all_ended(processes_);
  }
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

// The processes of this test program's (a subreaper: what the application
// leaves behind comes to it) that run now.
std::vector<testing::AppProcess> own_children() {
  std::vector<testing::AppProcess> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent != ::getpid() || state == 'Z') continue;
    const pid_t pid = std::stoi(name);
    if (auto s = testing::state_and_start(pid)) out.push_back({pid, bench::command_name(pid), s->second});
  }
  return out;
}

// A relaunch of the application (its page asks for it while it autosaves),
// with its files replaced or not, and an ending signal or not.
class GtkRelaunchTest : public GtkSignalTest {
 protected:
  void SetUp() override {
    GtkSignalTest::SetUp();
    // What an application that ended leaves behind is this program's child.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    before_ = own_children();
  }

  // Starts `bin` with the relaunching plan, and has its page ask for the
  // relaunch once `ready` has run (the ask is seen on disk on return).
  // With `relaunches`, it relaunches again at each boot up to that one.
  void start_and_ask(const std::string& bin, const std::function<void()>& ready = [] {},
                     const std::vector<std::string>& env = {}, int relaunches = 1) {
    const auto data = root_->path() / "local-data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "plan.json") << nlohmann::json{{"size", kMiB},         {"every", 150},
                                                        {"draft", 0},           {"event", "pagehide"},
                                                        {"spin", false},        {"relaunch", relaunches}}
                                             .dump();
    launch(root_->path(), log_, env, bin);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_for([&] { return saved() >= 1; })) << log_tail();
    ready();
    std::ofstream(data / "go") << "go";
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(data / "asked") && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(std::filesystem::exists(data / "asked")) << log_tail();
  }
  int saved() const { return std::atoi(read_all(root_->path() / "local-data" / "saved").c_str()); }
  int boots() const { return std::atoi(read_all(root_->path() / "local-data" / "boots").c_str()); }
  std::string log_tail() const { return "the application's output:\n" + read_all(log_); }

  // It ends by itself within 20 s, with status 0, and nothing of it (of
  // the first program, nor of a relaunched one) runs afterwards.
  void expect_ended_in_order() {
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20)))
        << log_tail();
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << log_tail();
    auto left = [&] {
      std::vector<testing::AppProcess> now = own_children();
      std::erase_if(now, [&](const testing::AppProcess& p) {
        return std::any_of(before_.begin(), before_.end(),
                           [&](const testing::AppProcess& b) { return b.pid == p.pid && b.started == p.started; });
      });
      return now;
    };
    wait_for([&] { return left().empty(); }, std::chrono::seconds(8));
    for (const testing::AppProcess& p : left()) ADD_FAILURE() << p.name << " (" << p.pid << ") outlived the application";
  }

  // A case's own folder.
  void fresh() {
    root_.reset();
    root_.emplace("quorlin-relaunch");
    log_ = root_->path() / "output.log";
  }

  std::optional<test_support::TempDir> root_;
  std::filesystem::path log_;
  std::vector<testing::AppProcess> before_;
};

// SIGTERM 0 to 200 ms after the page asked for the relaunch, during the
// relaunch's end or after the relaunch's exec, or SIGTERM and SIGHUP at
// once: the program ends in order, status 0, within 20 s, logged, and
// nothing of it runs afterwards. The relaunch with no signal is the honest
// case: the program starts again and runs on (its page booted twice).
TEST_F(GtkRelaunchTest, AnEndingSignalDuringARelaunchEndsTheProgram) {
  struct Case {
    const char* name;
    int after_ms;  // -1: no signal
    bool both = false;
  };
  const Case cases[] = {{"no signal", -1},   {"SIGTERM at once", 0},    {"SIGTERM 50 ms later", 50},
                        {"100 ms", 100},     {"150 ms", 150},           {"200 ms", 200},
                        {"SIGTERM and SIGHUP at once", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    start_and_ask(QUORLIN_BIN);
    if (c.after_ms < 0) {
      ASSERT_TRUE(wait_for([&] { return boots() == 2 && saved() >= 1; })) << log_tail();
      const auto now = testing::state_and_start(pid_);
      EXPECT_TRUE(now && now->first != 'Z') << "the relaunched program ended; " << log_tail();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    if (c.both) {
      ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    }
    expect_ended_in_order();
    // Logged by the program given up, or by the relaunched one (SIGHUP may
    // come first when both are sent at once).
    const std::string out = read_all(log_);
    EXPECT_TRUE(out.find("SIGTERM received: ") != std::string::npos ||
                (c.both && out.find("SIGHUP received: ") != std::string::npos))
        << log_tail();
  }
}

// The relaunch of the installed application (its launcher in bin/, its
// program in libexec/quorlin/) starts what is installed then, by its path:
// the process is named quorlin again and runs the installed file, the new
// one when a package's new files were moved over the installed ones, or
// when the link the user starts it through was repointed to a new
// version's folder. With the launcher gone, or the program behind it (an
// upgrade half done), the relaunch is refused, logged, and the application
// runs on with its window.
TEST_F(GtkRelaunchTest, ARelaunchStartsTheInstalledProgram) {
  namespace fs = std::filesystem;
  const fs::path launcher = QUORLIN_LAUNCHER_BIN;
  const fs::path program_dir = fs::relative(fs::path(QUORLIN_PROGRAM_BIN).parent_path(), launcher.parent_path());
  enum class Change { kNone, kReplaced, kRepointed, kLauncherGone, kProgramGone };
  struct Case {
    const char* name;
    Change change;
  };
  for (const Case& c : {Case{"nothing replaced", Change::kNone}, Case{"new files moved over", Change::kReplaced},
                        Case{"the link repointed to a new version", Change::kRepointed},
                        Case{"the launcher gone", Change::kLauncherGone},
                        Case{"the program behind the launcher gone", Change::kProgramGone}}) {
    SCOPED_TRACE(c.name);
    fresh();
    // A version's folder: bin/quorlin, the launcher, and this application
    // as its program; the user starts it through the link "current".
    const fs::path prefix = root_->path() / "prefix", current = prefix / "current", bin = current / "bin" / "quorlin";
    auto program_in = [&](const char* version) {
      return (prefix / version / "bin" / program_dir / "quorlin").lexically_normal();
    };
    auto install = [&](const fs::path& from, const fs::path& to) {
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to.string() + ".new", fs::copy_options::overwrite_existing);
      fs::permissions(to.string() + ".new", fs::perms::owner_all);
      fs::rename(to.string() + ".new", to);
    };
    auto install_version = [&](const char* version) {
      install(launcher, prefix / version / "bin" / "quorlin");
      install(QUORLIN_BIN, program_in(version));
    };
    auto point_current_at = [&](const char* version) {
      fs::create_directory_symlink(version, prefix / "current.new");
      fs::rename(prefix / "current.new", current);
    };
    install_version("1");
    point_current_at("1");
    struct stat first {};
    ASSERT_EQ(::stat(program_in("1").c_str(), &first), 0);
    start_and_ask(bin.string(), [&] {
      if (c.change == Change::kReplaced) {
        install_version("1");
      } else if (c.change == Change::kRepointed) {
        install_version("2");
        point_current_at("2");
      } else if (c.change == Change::kLauncherGone) {
        fs::remove(bin);
      } else if (c.change == Change::kProgramGone) {
        fs::remove(program_in("1"));
      }
    });
    if (c.change == Change::kLauncherGone || c.change == Change::kProgramGone) {
      const fs::path missing = c.change == Change::kLauncherGone ? bin : program_in("1");
      const int at = saved();
      ASSERT_TRUE(wait_for([&] { return saved() >= at + 3; })) << log_tail();
      EXPECT_EQ(boots(), 1);
      EXPECT_NE(read_all(log_).find("the relaunch cannot start " + missing.string() +
                                    ": No such file or directory: the application goes on running"),
                std::string::npos)
          << log_tail();
      EXPECT_FALSE(listed_window().empty()) << "the window closed";
    } else {
      ASSERT_TRUE(wait_for([&] { return boots() == 2; })) << log_tail();
      const fs::path expected = program_in(c.change == Change::kRepointed ? "2" : "1");
      const std::string proc = "/proc/" + std::to_string(pid_);
      std::string comm = read_all(proc + "/comm");
      EXPECT_EQ(comm, "quorlin\n");
      EXPECT_EQ(fs::read_symlink(proc + "/exe"), expected);
      struct stat running {}, installed {};
      ASSERT_EQ(::stat((proc + "/exe").c_str(), &running), 0);
      ASSERT_EQ(::stat(expected.c_str(), &installed), 0);
      EXPECT_EQ(running.st_ino, installed.st_ino);
      EXPECT_EQ(running.st_ino == first.st_ino, c.change == Change::kNone);
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    expect_ended_in_order();
  }
}

// Started without its launcher, the program relaunches its own path: a
// launcher named in the environment it inherited is not its own and is
// not obeyed (here it would start true, which ends at once), whether it
// names a path or another process's launcher.
TEST_F(GtkRelaunchTest, ALauncherNamedByTheEnvironmentIsNotObeyed) {
  for (const std::string& value : {std::string("/bin/true"), std::to_string(::getpid()) + ":/bin/true"}) {
    SCOPED_TRACE(value);
    fresh();
    start_and_ask(QUORLIN_BIN, [] {}, {"QUORLIN_LAUNCHER=" + value});
    ASSERT_TRUE(wait_for([&] { return boots() == 2; })) << log_tail();
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe"),
              std::filesystem::canonical(QUORLIN_BIN));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    expect_ended_in_order();
  }
}

// The children of the program (processes whose parent it is) that have
// ended and were never reaped.
int zombies_of(pid_t parent) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t of = 0;
    if (fields >> state >> of && of == parent && state == 'Z') ++n;
  }
  return n;
}

// Its open descriptors, each with what it names.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Five relaunches in a row: none passes anything of the image before it
// on. Once the sixth boot saves as the first did, the program has no ended
// child left unreaped, and it holds no more descriptors than the first
// boot held at the same point (the previous images' files and sockets
// closed at each exec).
TEST_F(GtkRelaunchTest, RelaunchesInARowLeaveNothingBehind) {
  fresh();
  const auto data = root_->path() / "local-data";
  // Where the first boot saves steadily: what it holds then.
  std::vector<std::string> first_fds;
  int first_zombies = -1;
  start_and_ask(
      QUORLIN_BIN,
      [&] {
        const int at = saved();
        ASSERT_TRUE(wait_for([&] { return saved() >= at + 2; })) << log_tail();
        first_fds = descriptors_of(pid_);
        first_zombies = zombies_of(pid_);
      },
      {}, 5);
  ASSERT_TRUE(wait_for([&] { return boots() == 6; }, std::chrono::seconds(120))) << log_tail();
  // The sixth boot's own saves (the boots between saved nothing).
  std::filesystem::remove(data / "saved");
  ASSERT_TRUE(wait_for([&] { return saved() >= 3; })) << log_tail();
  const std::vector<std::string> fds = descriptors_of(pid_);
  EXPECT_EQ(first_zombies, 0);
  EXPECT_EQ(zombies_of(pid_), 0) << "ended children of earlier images left unreaped";
  EXPECT_LE(fds.size(), first_fds.size() + 2) << "at the first boot: " << ::testing::PrintToString(first_fds)
                                               << "\nafter five relaunches: " << ::testing::PrintToString(fds);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  expect_ended_in_order();
}

}  // namespace
}  // namespace quorlin
