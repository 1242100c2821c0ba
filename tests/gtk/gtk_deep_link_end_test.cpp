// Links handed to the running application while it ends, and the single
// instance through a relaunch (openbox on a display of this program's own).
// The application runs whole, built with the page of deep_link_end_dist as
// its web interface: each boot notes the current link it found and the
// deep-link events it got, and its `pagehide` holds its going 2.5 s (a
// write sent every 200 ms), as a page that saves there. A later start is
// `quorlin LINK` with the same data root, as a click on a link makes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace quorlin {
namespace {

using test_support::read_all;
using Json = nlohmann::json;

class GtkDeepLinkEndTest : public testing::AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (!IsSkipped()) fresh();
  }
  // A case's own data root.
  void fresh() {
    root_.reset();
    root_.emplace("quorlin-deep-link-end");
    data_ = root_->path() / "local-data";
    std::filesystem::create_directories(data_);
    logs_.clear();
  }
  void TearDown() override {
    for (pid_t p : others_) bench::end_tree(p);
    AppProcessTest::TearDown();
  }

  void plan(const std::string& end) {
    std::ofstream(data_ / "plan.json") << Json{{"end", end}, {"hold", 2500}}.dump();
  }

  // Starts the application on this case's data root with `links`, its
  // output into output-N.log; `env`: "NAME=value" set, "NAME" taken out.
  pid_t start(const std::vector<std::string>& links, const std::vector<std::string>& env = {}) {
    const auto log = root_->path() / fmt::format("output-{}.log", ++started_);
    logs_.push_back(log);
    // Built before fork(): the child only calls async-signal-safe functions.
    std::vector<std::string> args{QUORLIN_BIN, "--data-root", root_->path().string()};
    args.insert(args.end(), links.begin(), links.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var(*e), name = var.substr(0, var.find('='));
      bool changed = false;
      for (const std::string& v : env) changed = changed || v == name || v.rfind(name + "=", 0) == 0;
      if (!changed) vars.push_back(var);
    }
    for (const std::string& v : env) {
      if (v.find('=') != std::string::npos) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int s : {SIGTERM, SIGHUP, SIGINT}) ::signal(s, SIG_DFL);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      std::_Exit(127);
    }
    ::close(out);
    return pid;
  }
  // A later start: it must end by itself, with status 0, within `limit`.
  void expect_handed_over(pid_t pid, const std::string& what,
                          std::chrono::seconds limit = std::chrono::seconds(45)) {
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) others_.push_back(pid);
    ASSERT_TRUE(ended) << what << " still runs; " << outputs();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << what << ": status " << status << "; " << outputs();
  }

  int boots() const { return std::atoi(read_all(data_ / "boots").c_str()); }
  // What boot `n` noted, once it has noted its current link (else null).
  Json boot(int n) const {
    Json seen = Json::parse(read_all(data_ / fmt::format("boot-{}.json", n)), nullptr, false);
    return seen.is_discarded() ? Json() : seen;
  }
  // Whether boot `n` got `link` as its current link or in an event.
  bool reached(int n, const std::string& link) const {
    const Json seen = boot(n);
    if (seen.is_null()) return false;
    if (seen["current"] == Json::array({link})) return true;
    for (const Json& e : seen["events"]) {
      if (e[1] == link || e[1] == Json::array({link})) return true;
    }
    return false;
  }
  std::string outputs() const {
    std::string all;
    for (const auto& log : logs_) all += "\n--- " + log.filename().string() + ":\n" + read_all(log);
    return all + "\n--- boot 1: " + boot(1).dump() + "\n--- boot 2: " + boot(2).dump();
  }
  void go() {
    std::ofstream(data_ / "go") << "go";
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(data_ / "asked"); })) << outputs();
  }
  // The program ends by itself, with status 0.
  void expect_ended(pid_t pid) {
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << outputs();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << outputs();
  }

  std::optional<test_support::TempDir> root_;
  std::filesystem::path data_;
  std::vector<std::filesystem::path> logs_;
  std::vector<pid_t> others_;
  int started_ = 0;
};

constexpr const char* kFirst = "quorlin://auth/first?code=1";
constexpr const char* kHanded = "quorlin://auth/handed?code=2";
constexpr const char* kDuring = "quorlin://auth/during?code=3";

// Started with a link, then a later start's link handed over; then the page
// asks for a relaunch, and another start comes 0.5 s into its end (or none
// does). The relaunched program is the same process; its page gets no link
// the first page had (neither the start's nor the one handed over later),
// and a link handed over during the end is its current link.
TEST_F(GtkDeepLinkEndTest, ALinkDuringARelaunchReachesTheRelaunchedPageAndNoneIsReplayed) {
  struct Case {
    const char* name;
    bool during;
  };
  for (const Case& c : {Case{"no start during the relaunch", false}, Case{"a start 0.5 s into it", true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    plan("relaunch");
    pid_ = start({kFirst});
    ASSERT_TRUE(wait_for([&] { return !boot(1).is_null(); })) << outputs();
    EXPECT_EQ(boot(1)["current"], Json::array({kFirst}));
    expect_handed_over(start({kHanded}), "the start with a link");
    ASSERT_TRUE(wait_for([&] { return reached(1, kHanded); })) << outputs();
    go();
    if (c.during) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      expect_handed_over(start({kDuring}), "the start during the relaunch");
    }
    ASSERT_TRUE(wait_for([&] { return !boot(2).is_null(); })) << outputs();
    const auto now = testing::state_and_start(pid_);
    ASSERT_TRUE(now && now->first != 'Z') << "the relaunched program ended; " << outputs();
    if (c.during) {
      EXPECT_EQ(boot(2)["current"], Json::array({kDuring})) << outputs();
    } else {
      // Give a replayed link time to come as an event.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_TRUE(boot(2)["current"].is_null()) << outputs();
    }
    EXPECT_FALSE(reached(2, kFirst)) << outputs();
    EXPECT_FALSE(reached(2, kHanded)) << outputs();
    EXPECT_EQ(boots(), 2);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    expect_ended(pid_);
    pid_ = -1;
  }
}

// The page asks to end, and a start with a link comes 0.5 s into that end:
// it waits for the program to end and runs as the next instance, the link
// its page's current link.
TEST_F(GtkDeepLinkEndTest, AStartDuringAnExitBecomesTheNextInstanceWithItsLink) {
  plan("exit");
  pid_ = start({kFirst});
  ASSERT_TRUE(wait_for([&] { return !boot(1).is_null(); })) << outputs();
  go();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t next = start({kDuring});
  others_.push_back(next);
  expect_ended(pid_);
  pid_ = -1;
  ASSERT_TRUE(wait_for([&] { return !boot(2).is_null(); })) << outputs();
  EXPECT_EQ(boot(2)["current"], Json::array({kDuring})) << outputs();
  EXPECT_FALSE(reached(1, kDuring)) << outputs();
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  expect_ended(next);
  others_.clear();
}

// Starts every 200 ms from the page's ask for a relaunch until the
// relaunched page has booted (at most 40 of them): each hands its link over
// and ends (none claims the instance while the relaunch goes from the old
// image to the new), and the relaunched program runs on as the instance.
TEST_F(GtkDeepLinkEndTest, NoOtherStartClaimsTheInstanceDuringARelaunch) {
  plan("relaunch");
  pid_ = start({kFirst});
  ASSERT_TRUE(wait_for([&] { return !boot(1).is_null(); })) << outputs();
  go();
  std::vector<pid_t> starts;
  for (int i = 0; i < 40 && boot(2).is_null(); ++i) {
    starts.push_back(start({fmt::format("quorlin://auth/start{}", i)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(wait_for([&] { return !boot(2).is_null(); })) << outputs();
  // The last ones come once the relaunched program runs.
  for (int i = 0; i < 3; ++i) {
    starts.push_back(start({fmt::format("quorlin://auth/after{}", i)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(starts.size(), 10u) << "the relaunch took less than 2 s";
  for (std::size_t i = 0; i < starts.size(); ++i) expect_handed_over(starts[i], fmt::format("start {}", i));
  const auto now = testing::state_and_start(pid_);
  ASSERT_TRUE(now && now->first != 'Z') << "the relaunched program ended; " << outputs();
  ASSERT_TRUE(wait_for([&] { return reached(2, "quorlin://auth/after2"); })) << outputs();
  EXPECT_EQ(boots(), 2);
  EXPECT_FALSE(reached(2, kFirst)) << outputs();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  expect_ended(pid_);
  pid_ = -1;
}

// A later start without a display of its own (DISPLAY unset, or naming a
// display that is gone) hands its link over as any later start does.
TEST_F(GtkDeepLinkEndTest, ASecondStartWithoutADisplayHandsItsLinkOver) {
  plan("none");
  pid_ = start({});
  ASSERT_TRUE(wait_for([&] { return !boot(1).is_null(); })) << outputs();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* link;
  };
  const Case cases[] = {{"DISPLAY unset", {"DISPLAY", "WAYLAND_DISPLAY"}, "quorlin://auth/unset?code=4"},
                        {"a stale DISPLAY", {"DISPLAY=:4987", "WAYLAND_DISPLAY"}, "quorlin://auth/stale?code=5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_handed_over(start({c.link}, c.env), c.name);
    EXPECT_TRUE(wait_for([&] { return reached(1, c.link); })) << outputs();
  }
}

}  // namespace
}  // namespace quorlin
