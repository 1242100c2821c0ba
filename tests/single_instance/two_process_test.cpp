// Two real processes of the headless application with the Unix socket
// single instance: the second hands its link to the first and ends.
#include <stdlib.h>
#include <sys/stat.h>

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

TEST_F(TwoProcessTest, FolderOpenToOthersIsRefusedAndEachRunsAlone) {
  {
    HeadlessProcess creates(QUORLIN_HEADLESS_BIN, launch_args({}));
    settle(creates);
    EXPECT_EQ(creates.finish(), 0);
  }
  // The application's folder below the runtime folder, opened up.
  std::filesystem::path folder;
  for (const auto& e : std::filesystem::directory_iterator(runtime_)) folder = e.path();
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
