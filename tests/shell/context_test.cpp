/*
 * Checks the application context: build_on_context_thread runs a builder and hands back either the
 * built context or the text of what the builder threw. A missing icon is logged once logging
 * starts and does not stop the build. The last test fixes which version strings parse_semver
 * accepts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icons/icon_assets.h"
#include "lib/context.h"
#include "platform/log.h"

using namespace quorlin;

TEST(ContextTest, BuiltOnItsOwnThreadWithIdentityAndIcon) {
  // With the icon assets given, the built context carries a default window icon.
  auto context = shell::build_on_context_thread([] { return shell::build_application_context(nullptr, &assets::icon_assets()); });
  ASSERT_TRUE(context) << context.error();
  const auto& c = *context.value();
  EXPECT_EQ(c.identity.name, "Quorlin");
  EXPECT_EQ(c.identity.version.major, 1u);
  EXPECT_EQ(c.identity.version.minor, 0u);
  EXPECT_EQ(c.identity.version.patch, 33u);
  EXPECT_EQ(c.identity.description, "Quorlin Desktop - Project Management Platform");
  EXPECT_EQ(c.identity.package_name, "quorlin-desktop");
  ASSERT_TRUE(c.default_window_icon.has_value());
  EXPECT_EQ(c.default_window_icon->width, 32u);
  // The icon is 32 by 32 pixels at four bytes each, so it holds 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(c.default_window_icon->pixels.size(), 32u * 32u * 4u);
}

TEST(ContextTest, AMissingIconIsLoggedAndTheContextStillBuilds) {
  platform::log::reset_for_tests();
  std::vector<std::string> lines;
  // The sink keeps only each record's message and ignores the formatted text.
  auto sink = platform::log::add_sink([&](const platform::log::Record& r, std::string_view) { lines.push_back(r.message); });
  // Built before logging starts, as at start-up: the record waits for it.
  auto context = shell::build_on_context_thread([] { return shell::build_application_context(nullptr, nullptr); });
  // Nothing reaches the sink before start(), so the icon failure has not been delivered yet.
  EXPECT_TRUE(lines.empty());
  platform::log::LogConfig config;
  config.to_stdout = false;
  ASSERT_TRUE(platform::log::start(config));
  // The sink is removed before `lines` goes out of scope, because it holds a reference to it.
  platform::log::remove_sink(sink);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context.value()->default_window_icon.has_value());
  ASSERT_EQ(lines.size(), 1u);
  // An rfind at position 0 checks that the message starts with this text, whatever reason follows
  // the colon.
  EXPECT_EQ(lines[0].rfind("failed to load the default window icon from the application icon resource: ", 0), 0u);
  platform::log::reset_for_tests();
}

TEST(ContextTest, AFailingBuildIsReportedNotThrown) {
  // The return type is spelled out because the body only throws.
  auto context = shell::build_on_context_thread([]() -> std::shared_ptr<const shell::ApplicationContext> {
    throw std::runtime_error("invalid version `x`");
  });
  ASSERT_FALSE(context);
  // The thrown exception becomes the error text unchanged.
  EXPECT_EQ(context.error(), "invalid version `x`");
}

TEST(ContextTest, SemanticVersions) {
  // The refused forms break semantic-version rules: "1.0" lacks a patch, "01.0.0" has a leading
  // zero, and "1.0.0-" and "1.0.0+" have an empty pre-release or build part.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.0.33", true}, {"1.0.33-beta.1+build.5", true}, {"1.0", false},   {"01.0.0", false},
               {"1.0.0-", false}, {"a.b.c", false},                {"1.0.0+", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(shell::parse_semver(c.text).has_value(), c.ok) << c.text;
}
