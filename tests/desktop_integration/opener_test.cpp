// The opener: the headless one records and reports, the Linux one runs the
// opener program with the target as its one argument.
#include "platform/linux/xdg_opener.h"
#include "tests/desktop_integration/integration_fixture.h"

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

}  // namespace
}  // namespace quorlin::testing
