// Second launches and deep links through the assembled application.
#include <fstream>
#include <iterator>

#include "desktop/service.h"
#include "lib/launch.h"
#include "platform/deep_link.h"
#include "tests/desktop_integration/integration_fixture.h"

namespace quorlin::testing {
namespace {

using DeepLinkTest = IntegrationTest;

// Only an argument list of exactly the program name plus one link of the app's scheme is
// forwarded, with the scheme lowercased. The main window is shown for a bare launch or a forwarded
// link, and not for other arguments or an empty list.
TEST_F(DeepLinkTest, SecondLaunchArguments) {
  const std::string link = "quorlin://auth/callback/x?code=abc&state=1#frag";
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> forwarded;  // the link handed on, if any
    int shown;
  } cases[] = {
      {{"quorlin"}, std::nullopt, 1},
      {{"quorlin", link}, link, 1},
      {{"quorlin", "QUORLIN://auth/callback"}, "quorlin://auth/callback", 1},
      {{"quorlin", "https://example.com/page"}, std::nullopt, 0},
      {{"quorlin", "/home/someone/notes.txt"}, std::nullopt, 0},
      {{"quorlin", "just some text"}, std::nullopt, 0},
      {{"quorlin", link, "--flag"}, std::nullopt, 0},
      {{"quorlin", "--flag", link}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // The trace names the last argument, or marks the empty list.
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args.back());
    clear();
    // "/some/folder" is the working directory sent along with the arguments.
    platform_->single_instance().second_launch({c.args, "/some/folder"});
    settle();
    EXPECT_EQ(shown(), c.shown);
    if (c.forwarded) {
      // Payloads are compared as JSON dumps, so the link is quoted.
      const std::string quoted = platform::OrderedJson(*c.forwarded).dump();
      // One forwarded link gives two events, new-url with an array and deep-link-auth with the
      // bare string, and it also replaces the DeepLinks current list.
      EXPECT_EQ(count_event("deep-link://new-url@*=[" + quoted + "]"), 1);
      EXPECT_EQ(count_event("deep-link-auth@*=" + quoted), 1);
      EXPECT_EQ(app().try_state<platform::DeepLinks>()->current(), std::vector<std::string>{*c.forwarded});
    } else {
      // Only show_main_window's own event, and not a log line.
      EXPECT_EQ(static_cast<int>(events().size()), c.shown);
      // When no link is forwarded, nothing is logged.
      EXPECT_TRUE(logs().empty());
    }
  }
}

TEST_F(DeepLinkTest, ForwardedLinkIsLoggedWithoutQueryOrFragment) {
  // The log lines drop the query and the fragment, while the auth event below carries the full
  // URL.
  platform_->single_instance().second_launch({{"quorlin", "quorlin://auth/cb?token=SECRET-1#SECRET-2"}, "/"});
  settle();
  const std::vector<std::string> expected = {"INFO Deep link received: 1 URL(s)",
                                             "INFO Processing deep link URL: quorlin://auth/cb"};
  EXPECT_EQ(logs(), expected);
  EXPECT_EQ(count_event("deep-link-auth@*=\"quorlin://auth/cb?token=SECRET-1#SECRET-2\""), 1);
  // Nor does the log file hold it.
  std::ifstream file(root_ / "logs" / "Quorlin.log");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Processing deep link URL"), std::string::npos);
  // Neither the query token nor the fragment reaches the file.
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// Each string in an array payload is parsed and normalised, with scheme and host lowercased and
// the space percent-encoded, and gives one auth event. A single bad element, or a payload that is
// not an array, drops the whole event.
TEST_F(DeepLinkTest, NewUrlPayloads) {
  const struct {
    platform::OrderedJson payload;
    std::vector<std::string> auth;  // deep-link-auth payloads in order; empty: the event is dropped
  } cases[] = {
      {platform::OrderedJson::array({"quorlin://a/1", "quorlin://b/2?x=1"}),
       {"\"quorlin://a/1\"", "\"quorlin://b/2?x=1\""}},
      {platform::OrderedJson::array({"HTTPS://Example.COM/a b"}), {"\"https://example.com/a%20b\""}},
      {platform::OrderedJson::array({"quorlin://a/1", "not a url"}), {}},
      {platform::OrderedJson::array({"quorlin://a/1", 5}), {}},
      {platform::OrderedJson::array({"/relative/path"}), {}},
      {platform::OrderedJson("quorlin://a/1"), {}},
      {platform::OrderedJson::object({{"url", "quorlin://a/1"}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    clear();
    ASSERT_TRUE(app().emit(platform::kNewUrlEvent, c.payload));
    settle();
    std::vector<std::string> auth;
    for (const auto& e : events()) {
      // 17 is the length of "deep-link-auth@*=", which leaves just the JSON payload.
      if (e.starts_with("deep-link-auth@*=")) auth.push_back(e.substr(17));
    }
    EXPECT_EQ(auth, c.auth);
    // The main window is shown once for each auth event.
    EXPECT_EQ(shown(), static_cast<int>(c.auth.size()));
    if (c.auth.empty()) {
      EXPECT_TRUE(logs().empty());
    } else {
      // The first log line counts the URLs that were accepted.
      EXPECT_EQ(logs().front(), "INFO Deep link received: " + std::to_string(c.auth.size()) + " URL(s)");
    }
  }
}

TEST_F(DeepLinkTest, FirstLaunchLinkBecomesTheCurrentLink) {
  auto links = app().try_state<platform::DeepLinks>();
  ASSERT_TRUE(links);
  EXPECT_EQ(links->schemes(), std::vector<std::string>{"quorlin"});
  EXPECT_FALSE(links->current().has_value());
  // At first launch the https argument is skipped and the quorlin link is kept, with its scheme
  // lowercased but the case of "Open" kept; the launch takes the primary role.
  auto role = shell::claim_launch(app(), {{"quorlin", "https://example.com/", "Quorlin://Open/1"}, "/"});
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, platform::SingleInstance::Role::kPrimary);
  EXPECT_EQ(links->current(), std::vector<std::string>{"quorlin://Open/1"});
  // A later link replaces it.
  platform_->single_instance().second_launch({{"quorlin", "quorlin://later"}, "/"});
  settle();
  EXPECT_EQ(links->current(), std::vector<std::string>{"quorlin://later"});
}

}  // namespace
}  // namespace quorlin::testing
