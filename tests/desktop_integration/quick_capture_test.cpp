// The quick-capture shortcut: its registration branches and its handler.
#include "desktop/quick_capture.h"
#include "desktop/service.h"
#include "tests/desktop_integration/integration_fixture.h"

namespace quorlin::testing {
namespace {

using QuickCaptureTest = IntegrationTest;

// A press followed by a release: only the press acts. It leads to one log line, one show of main
// and one quick-capture event, and the release adds nothing.
TEST_F(QuickCaptureTest, PressShowsMainAndEmitsOnceReleaseDoesNothing) {
  const auto& k = desktop::quick_capture_shortcut();
  EXPECT_EQ(k.text(), "CommandOrControl+Shift+K");
  ASSERT_TRUE(platform_->shortcuts().key(k, platform::KeyState::kPressed));
  ASSERT_TRUE(platform_->shortcuts().key(k, platform::KeyState::kReleased));
  settle();
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO Quick capture shortcut pressed"});
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(count_event("quick-capture@main=null"), 1);
  // The quick-capture event comes last, after the visibility event, so the page hears it once the
  // window is up.
  EXPECT_EQ(events().back(), "quick-capture@main=null");  // after the window was shown
  EXPECT_TRUE(app().get_window("main")->is_focused().value());

  // Registering again leaves the existing handler alone.
  clear();
  // Registering a second time only logs that the shortcut is already there. The press below still
  // yields exactly one event because the recorders were cleared, so a doubled handler would make
  // the count 2.
  desktop::register_quick_capture_shortcut(app());
  EXPECT_EQ(logs(), std::vector<std::string>{
                        "INFO Quick capture shortcut CommandOrControl+Shift+K is already registered, skipping"});
  ASSERT_TRUE(platform_->shortcuts().key(k, platform::KeyState::kPressed));
  settle();
  EXPECT_EQ(count_event("quick-capture@main=null"), 1);
}

// With the main window destroyed, a press is still logged, but nothing is shown.
TEST_F(QuickCaptureTest, PressWithoutMainWindow) {
  ASSERT_TRUE(app().get_window("main")->destroy());
  settle();
  clear();
  ASSERT_TRUE(platform_->shortcuts().key(desktop::quick_capture_shortcut(), platform::KeyState::kPressed));
  settle();
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO Quick capture shortcut pressed"});
  EXPECT_EQ(shown(), 0);
}

class UnavailableShortcuts : public IntegrationTest {
  // Makes adding any global shortcut fail with this message. It is armed before setup, so setup
  // itself meets the failure and must still succeed, which SetUp asserts.
  void before_setup() override { platform_->shortcuts().fail_add("no X11 display"); }
};

TEST_F(UnavailableShortcuts, SetupGoesOnWithoutQuickCapture) {
  desktop::register_quick_capture_shortcut(app());
  EXPECT_EQ(logs(), std::vector<std::string>{
                        "WARN Global shortcut plugin unavailable, quick capture disabled: no X11 display"});
  // Nothing was registered, so the key press is refused outright, while setup still built the main
  // window.
  EXPECT_FALSE(platform_->shortcuts().key(desktop::quick_capture_shortcut(), platform::KeyState::kPressed));
  EXPECT_TRUE(app().get_window("main").has_value());
}

class TakenShortcut : public IntegrationTest {
  // Marks the quick-capture shortcut as taken by another program before setup tries to register
  // it.
  void before_setup() override { platform_->shortcuts().hold_elsewhere(desktop::quick_capture_shortcut()); }
};

TEST_F(TakenShortcut, WarnsAndHasNoEffect) {
  desktop::register_quick_capture_shortcut(app());
  ASSERT_EQ(logs().size(), 1u);
  // The warning carries both the shortcut text and the platform's own error text.
  EXPECT_EQ(logs()[0],
            "WARN Could not register quick capture shortcut CommandOrControl+Shift+K (it may be taken by another "
            "app): CommandOrControl+Shift+K is grabbed by another program");
  EXPECT_FALSE(platform_->shortcuts().key(desktop::quick_capture_shortcut(), platform::KeyState::kPressed));
  settle();
  EXPECT_EQ(count_event("quick-capture@main=null"), 0);
}

}  // namespace
}  // namespace quorlin::testing
