/*
 * Checks that the desktop service passes tray titles, badge calls and notification fields through
 * to the fixture's platform, and that it turns platform failures into prefixed error strings. Each
 * test starts the fixture in SetUp, runs the service call on the main thread through on_main, and
 * then reads back what the tray, the notifier and the captured log lines recorded. NoTrayTest
 * makes tray creation fail before setup_application runs, so a later title call finds no icon to
 * set.
 */
#include "desktop/service.h"
#include "tests/desktop/desktop_fixture.h"

using namespace quorlin;

namespace notifications_test {

class TitleBadgeNotifyTest : public desktop_testing::DesktopFixture {
 protected:
  // Starts the fixture before each test; the tray and notifier used below are only reachable after
  // this.
  void SetUp() override { start(); }
  Status title(std::optional<std::string> t) {
    // Captures t by value, so the lambda owns its copy when on_main runs it.
    return on_main([this, t] { return desktop::set_tray_title(app(), t); });
  }
  Status notify(std::optional<std::string> body, std::optional<std::string> icon, std::optional<std::string> sound) {
    // [=, this] copies body, icon and sound into the lambda; the id and title stay fixed, so every
    // notifier record has the title "Title".
    return on_main([=, this] { return desktop::notify_with_link(app(), "id-1", "Title", body, icon, sound); });
  }
};

TEST_F(TitleBadgeNotifyTest, TrayTitleIsPassedOnAndEmptyMeansNone) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> shown;
  };
  // Whitespace is kept as given, while an empty string ends up the same as nullopt: no title.
  const Case cases[] = {{"3 tasks", "3 tasks"}, {" padded ", " padded "}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    ASSERT_TRUE(title(c.given));
    EXPECT_EQ(platform_->tray().icons().at(0).title, c.shown);
  }
  // Injected after the loop, so all four cases above succeed and only the next set_title call
  // fails with this text.
  platform_->tray().inject_failure("set_title", "icon gone");
  auto st = title("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to set tray title: icon gone");
  // The failure comes back in the Status and is not logged.
  EXPECT_TRUE(lines().empty());
}

TEST_F(TitleBadgeNotifyTest, BadgeCommandsOnlyLogAtInfo) {
  // A negative count is accepted and appears in the log line unchanged.
  ASSERT_TRUE(desktop::set_badge_count(-3));
  ASSERT_TRUE(desktop::clear_badge_count());
  ASSERT_TRUE(desktop::update_badge_count());
  // The Debug line of update_badge_count stays below the configured level.
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO Setting badge count to: -3", "INFO Clearing badge count"}));
}

TEST_F(TitleBadgeNotifyTest, NotificationsCarryWhatWasGivenAndFailuresAreNamed) {
  ASSERT_TRUE(notify(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(notify("<b>body</b>", "icon.png", "Default"));
  auto shown = platform_->notifier().shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Title");
  // When all three optionals are missing, the service fills none of them in.
  EXPECT_FALSE(shown[0].body || shown[0].icon || shown[0].sound);
  EXPECT_EQ(shown[1].body, "<b>body</b>");
  EXPECT_EQ(shown[1].icon, "icon.png");
  EXPECT_EQ(shown[1].sound, "Default");
  // The injected text is appended after the "Failed to show notification: " prefix, as the
  // expected error shows.
  platform_->notifier().inject_failure("org.freedesktop.Notifications was not provided by any .service files");
  auto st = notify(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Failed to show notification: org.freedesktop.Notifications was not provided by any .service files");
  EXPECT_TRUE(lines().empty());
}

class NoTrayTest : public desktop_testing::DesktopFixture {
 protected:
  void SetUp() override {
    start("com.quorlin.app", false);
    // Tray creation fails before setup_application, and the assertion below shows that setup still
    // succeeds with no tray icon.
    platform_->tray().inject_failure("create", "no notification area");
    auto st = on_main([this] { return shell::setup_application(app()); });
    ASSERT_TRUE(st) << st.error();
  }
};

TEST_F(NoTrayTest, AStartWithoutTrayIconAnswersTitleCallsWithUnavailable) {
  auto st = on_main([this] { return desktop::set_tray_title(app(), std::string("x")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Tray icon is not available");
}

}  // namespace notifications_test
