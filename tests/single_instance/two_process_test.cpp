// Two real processes of the headless application with the Unix socket
// single instance: the second hands its link to the first and ends.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"

namespace quorlin::testing {
namespace {

class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorlin-run-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    // The children find their runtime folder here.
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }

  static std::vector<std::string> launch_args(const std::vector<std::string>& args) {
    std::vector<std::string> out = {"--single-instance", "--"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // Waits until the process has read and handled everything sent so far.
  static void settle(HeadlessProcess& p) {
    p.send({{"settle", true}});
    ASSERT_FALSE(p.read_until([](const auto& l) { return l.contains("settled"); }).is_null());
  }
  static int count(const HeadlessProcess& p, const std::string& member) {
    int n = 0;
    for (const auto& l : p.seen()) n += l.contains(member) ? 1 : 0;
    return n;
  }

  // Runs one instance to its end, so that the application's folder below the
  // runtime folder exists, and answers that folder.
  std::filesystem::path made_instance_folder() {
    {
      HeadlessProcess creates(QUORLIN_HEADLESS_BIN, launch_args({}));
      settle(creates);
      EXPECT_EQ(creates.finish(), 0);
    }
    std::filesystem::path folder;
    for (const auto& e : std::filesystem::directory_iterator(runtime_)) folder = e.path();
    return folder;
  }

  std::filesystem::path runtime_;
};

TEST_F(TwoProcessTest, SecondLaunchForwardsItsLinkAndEnds) {
  HeadlessProcess first(QUORLIN_HEADLESS_BIN, launch_args({}));
  settle(first);
  EXPECT_EQ(count(first, "error"), 0);

  HeadlessProcess second(QUORLIN_HEADLESS_BIN, launch_args({"QUORLIN://auth/callback?code=secret-42#x"}));
  EXPECT_EQ(second.finish(), 0);
  ASSERT_EQ(second.seen().size(), 1u) << second.seen().back().dump();
  EXPECT_EQ(second.seen()[0].dump(), R"({"forwarded":true})");

  auto auth = first.read_until([](const auto& l) { return l.contains("event") && l["event"] == "deep-link-auth"; });
  ASSERT_FALSE(auth.is_null());
  EXPECT_EQ(auth["payload"], "quorlin://auth/callback?code=secret-42#x");
  bool logged = false;
  for (const auto& l : first.seen()) {
    if (!l.contains("log")) continue;
    const std::string line = l["log"];
    EXPECT_EQ(line.find("secret-42"), std::string::npos) << line;
    logged = logged || line.ends_with("Processing deep link URL: quorlin://auth/callback");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(first.finish(), 0);
}

// A launch the running instance does not take never runs beside it: it says
// why, ends with status 1 and opens nothing; the running instance goes on.
TEST_F(TwoProcessTest, LaunchThatCannotBeHandedOverEndsWithoutRunningBeside) {
  HeadlessProcess first(QUORLIN_HEADLESS_BIN, launch_args({}));
  settle(first);
  const std::string refused = "another instance is running and did not take this launch: ";
  struct Case {
    std::string link;
    std::string why;
  };
  const Case cases[] = {
      {"quorlin://auth/callback?code=" + std::string(65 * 1024, 'a'), "the launch is too large to hand over"},
      // About the most one argument of a command line can hold (128 KiB).
      {"quorlin://auth/callback?code=" + std::string(120 * 1024, 'b'), "the launch is too large to hand over"},
  };
  for (const Case& c : cases) {
    HeadlessProcess second(QUORLIN_HEADLESS_BIN, launch_args({c.link}));
    EXPECT_EQ(second.finish(), 1);
    ASSERT_EQ(second.seen().size(), 1u);
    EXPECT_EQ(second.seen()[0].dump(), nlohmann::json({{"error", refused + c.why}}).dump());
  }
  // The running instance is unaffected: it answers and still takes a link of
  // a sensible size (60 KiB).
  EXPECT_EQ(first.call("plugin:app|name")["value"], "Quorlin");
  const std::string large = "quorlin://auth/callback?code=" + std::string(60 * 1024, 'c');
  HeadlessProcess third(QUORLIN_HEADLESS_BIN, launch_args({large}));
  EXPECT_EQ(third.finish(), 0);
  auto auth = first.read_until([](const auto& l) { return l.contains("event") && l["event"] == "deep-link-auth"; });
  ASSERT_FALSE(auth.is_null());
  EXPECT_EQ(auth["payload"], large);
  EXPECT_EQ(count(first, "error"), 0);
  EXPECT_EQ(first.finish(), 0);
}

// The lock is held but nobody listens (an instance that hangs in its start):
// the later launch gives up and ends rather than running beside it.
TEST_F(TwoProcessTest, LaunchFindingAnInstanceThatDoesNotAnswerEnds) {
  const std::filesystem::path folder = made_instance_folder();
  ASSERT_FALSE(folder.empty());
  int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  HeadlessProcess second(QUORLIN_HEADLESS_BIN, launch_args({"quorlin://auth/callback"}));
  EXPECT_EQ(second.finish(), 1);
  ASSERT_EQ(second.seen().size(), 1u);
  const std::string error = second.seen()[0].value("error", "");
  EXPECT_EQ(error.rfind("another instance is running and did not take this launch: cannot reach the running instance", 0), 0u)
      << error;
  ::close(lock);
}

TEST_F(TwoProcessTest, FolderOpenToOthersIsRefusedAndEachRunsAlone) {
  // The application's folder below the runtime folder, opened up.
  const std::filesystem::path folder = made_instance_folder();
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

  HeadlessProcess first(QUORLIN_HEADLESS_BIN, launch_args({}));
  settle(first);
  HeadlessProcess second(QUORLIN_HEADLESS_BIN, launch_args({"quorlin://auth/callback"}));
  settle(second);
  for (const HeadlessProcess* p : {&first, &second}) {
    ASSERT_FALSE(p->seen().empty());
    EXPECT_EQ(p->seen()[0].dump(), nlohmann::json({{"error", "single instance unavailable, running alone: " +
                                                                  folder.native() +
                                                                  " is open to other users (mode 0777)"}})
                                        .dump());
    EXPECT_EQ(count(*p, "forwarded"), 0);
  }
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(first.finish(), 0);
  for (const auto& l : first.seen()) EXPECT_FALSE(l.contains("event") && l["event"] == "deep-link-auth");
}

}  // namespace
}  // namespace quorlin::testing
