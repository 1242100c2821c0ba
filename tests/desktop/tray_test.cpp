/*
 * Tests the tray icon helpers and the handling of tray clicks. decode_tray_icon turns the bundled
 * PNG into RGBA pixels, and when it fails the error names the stage that failed. tray_anchor
 * derives the popover point from the icon rectangle. TrayClickTest sends synthetic icon events
 * through the platform tray on the main thread, then checks TRAY_POPOVER_VISIBLE, the popover
 * window and log counts to show that only button releases toggle the popover.
 */
#include "desktop/service.h"
#include "desktop/tray.h"
#include "desktop/tray_state.h"
#include "icons/icon_assets.h"
#include "tests/desktop/desktop_fixture.h"

using namespace quorlin;
using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIconEvent;

namespace tray_test {

// Fetches the PNG bundled as /tray-icon.png; both decode tests start from it.
std::string built_in_image() { return assets::icon_assets().get("/tray-icon.png").value(); }

TEST(TrayIconImage, TheBuiltInImageDecodesTo44By44Rgba) {
  auto icon = desktop::decode_tray_icon(built_in_image());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 44u);
  EXPECT_EQ(icon->height, 44u);
  // 44 × 44 pixels × 4 bytes per RGBA pixel = 7744.
  EXPECT_EQ(icon->rgba.size(), 7744u);
}

TEST(TrayIconImage, ADamagedImageGivesTheErrorOfItsStage) {
  const std::string png = built_in_image();
  auto garbage = desktop::decode_tray_icon("this is no image at all");
  ASSERT_FALSE(garbage);
  // rfind(prefix, 0) returns 0 only when the error starts with that prefix.
  EXPECT_EQ(garbage.error().rfind("Failed to read tray icon info: ", 0), 0u) << garbage.error();
  // The header reads, the pixels end early.
  auto truncated = desktop::decode_tray_icon(std::string_view(png).substr(0, png.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().rfind("Failed to decode tray icon: ", 0), 0u) << truncated.error();
}

TEST(TrayIconImage, TheAnchorIsBelowTheIconsMiddle) {
  // With rect {1000, 1040, 32, 40}, the expected x 1016 is 1000 + 32/2, the icon's middle, and the
  // expected y 1084 is 4 below the bottom edge at 1040 + 40 = 1080.
  auto at = desktop::tray_anchor({1000, 1040, 32, 40});
  EXPECT_EQ(at.x, 1016);
  EXPECT_EQ(at.y, 1084);
}

class TrayClickTest : public desktop_testing::TrayPopoverFixture {
 protected:
  // Every event has the same y of 1050 and the same icon rect; only pointer_x varies, to show that
  // the popover point does not follow the pointer.
  void click(TrayIconEvent::Kind kind, MouseButton button, MouseButtonState state, double pointer_x = 1010) {
    TrayIconEvent e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    e.x = pointer_x;
    e.y = 1050;
    e.rect = {1000, 1040, 32, 40};
    // ASSERT inside this void helper only returns from the helper, not from the calling test.
    ASSERT_TRUE(on_main([this, e] { return platform_->tray().user_event(e); }));
  }
};

TEST_F(TrayClickTest, OnlyReleasesActAndAnyButtonToggles) {
  using K = TrayIconEvent::Kind;
  // Presses, double clicks and hovering do nothing and log nothing.
  for (auto kind : {K::Click, K::DoubleClick, K::Enter, K::Move, K::Leave}) {
    for (auto button : {MouseButton::Left, MouseButton::Right, MouseButton::Middle}) {
      click(kind, button, MouseButtonState::Down);
      // A released Click is skipped here because that is the event that toggles.
      if (kind != K::Click) click(kind, button, MouseButtonState::Up);
    }
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(app().get_window("tray-popover"));

  // Releases toggle whatever the button and wherever the pointer is.
  click(K::Click, MouseButton::Right, MouseButtonState::Up, 1001);
  EXPECT_TRUE(app().get_window("tray-popover"));
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  click(K::Click, MouseButton::Middle, MouseButtonState::Up, 1030);
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  click(K::Click, MouseButton::Left, MouseButtonState::Up, 1015);
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  // All three toggles log the anchor from the icon rect, (1016, 1084), and not the pointer x
  // values 1001, 1030 and 1015.
  EXPECT_EQ(count("INFO Tray click - positioning popover at (1016, 1084)"), 3);
  EXPECT_EQ(count("INFO show_tray_popover called with physical coords: x=1016, y=1084"), 3);
}

TEST_F(TrayClickTest, AFailedPopoverIsLoggedAndTheNextClickTriesAgain) {
  // The first click's creation fails; the handler logs the error with both prefixes and leaves the
  // flag false.
  windows().inject_failure("tray-popover", "create", "out of windows");
  click(TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up);
  EXPECT_EQ(count("ERROR Failed to show tray popover: Failed to create tray popover: out of windows"), 1);
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  windows().clear_failures();
  // The failed attempt does not block a retry: this click creates the window.
  click(TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up);
  EXPECT_TRUE(app().get_window("tray-popover"));
}

}  // namespace tray_test
