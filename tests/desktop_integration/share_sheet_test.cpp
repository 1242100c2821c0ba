// The share-sheet command: the link check decides the message first.
#include "tests/desktop_integration/integration_fixture.h"

namespace quorlin::testing {
namespace {

using ShareSheetTest = IntegrationTest;

// The expected messages show the order of the checks. Only links that pass the link check reach
// the macOS-only refusal. That covers absolute http(s) links, even with an upper-case scheme or an
// IP address and port. Other schemes, and links with a user or password part (even an empty user),
// fail the check. Relative and empty input is not accepted as a link at all.
TEST_F(ShareSheetTest, LinkCheckThenThePlatformRefusal) {
  const std::string platform_refusal = "The share sheet is only available on macOS";
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"https://example.com/a/b?q=1#f", platform_refusal},
      {"HTTP://EXAMPLE.com/", platform_refusal},
      {"http://127.0.0.1:8080/", platform_refusal},
      {"mailto:someone@example.com", "Only HTTP(S) links may open externally"},
      {"file:///etc/passwd", "Only HTTP(S) links may open externally"},
      {"quorlin://auth/callback", "Only HTTP(S) links may open externally"},
      {"https://user@example.com/", "Only HTTP(S) links may open externally"},
      {"https://user:pw@example.com/", "Only HTTP(S) links may open externally"},
      {"https://:pw@example.com/", "Only HTTP(S) links may open externally"},
      {"/relative/path", "Invalid external URL"},
      {"", "Invalid external URL"},
  };
  for (const auto& c : cases) {
    auto out = invoke("show_share_sheet", "main",
                      {{"url", c.url}, {"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}});
    // The responder may answer only after the platform has run its work, so the answer is read
    // after settle().
    settle();
    ASSERT_TRUE(out->done) << c.url;
    EXPECT_FALSE(out->ok) << c.url;
    EXPECT_EQ(out->value, c.error) << c.url;
  }
  // No refusal here writes a log line or a report.
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace quorlin::testing
