#include <fmt/format.h>

#include "desktop/service.h"
#include "desktop/tray_state.h"
#include "tests/desktop/desktop_fixture.h"

using namespace quorlin;

namespace popover_test {

constexpr const char* kHidden = "desktop:presentation-visibility@*=false";
constexpr const char* kShown = "desktop:presentation-visibility@*=true";

class PopoverTest : public desktop_testing::TrayPopoverFixture {
 protected:
  Status show(double x, double y) {
    return on_main([this, x, y] { return desktop::show_tray_popover(app(), x, y); });
  }
  std::optional<platform::LogicalPosition> created_at() {
    auto spec = windows().spec("tray-popover");
    return spec ? spec->position : std::nullopt;
  }
  bool visible() { return app().get_window("tray-popover")->is_visible().value(); }
};

platform::Monitor monitor(const char* name, platform::PhysicalPosition at, platform::PhysicalSize size,
                          platform::PhysicalPosition work_at, platform::PhysicalSize work_size) {
  platform::Monitor m;
  m.name = name;
  m.position = at;
  m.size = size;
  m.work_position = work_at;
  m.work_size = work_size;
  return m;
}

TEST_F(PopoverTest, TheScaleOfMainPlacesThePopover) {
  // A screen large enough for every case: the place the scale gives stands.
  windows().set_monitors(std::vector{monitor("BIG", {0, 0}, {4000, 3000}, {0, 0}, {4000, 3000})});
  struct Case {
    const char* name;
    std::optional<double> main_scale;  // none: no window main
    bool scale_unreadable;
    platform::LogicalPosition at;
    const char* converted;
  };
  const Case cases[] = {
      {"unreadable scale", 1.0, true, {298, 542}, "x=508, y=542 (scale_factor=2)"},
      {"scale 1.25", 1.25, false, {602.8, 867.2}, "x=812.8, y=867.2 (scale_factor=1.25)"},
      {"scale 1.0", 1.0, false, {806, 1084}, "x=1016, y=1084 (scale_factor=1)"},
      {"no main window", std::nullopt, false, {298, 542}, "x=508, y=542 (scale_factor=2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto popover = app().get_window("tray-popover")) on_main([&] { return windows().destroy("tray-popover"); });
    desktop::TRAY_POPOVER_VISIBLE = false;
    windows().clear_failures();
    if (!c.main_scale) {
      if (app().get_window("main")) on_main([&] { return windows().destroy("main"); });
    } else {
      on_main([&] {
        windows().set_window_scale("main", *c.main_scale);
        return true;
      });
    }
    if (c.scale_unreadable) windows().inject_failure("main", "scale_factor", "no scale");
    clear();
    ASSERT_TRUE(show(1016, 1084));
    ASSERT_TRUE(created_at());
    EXPECT_NEAR(created_at()->x, c.at.x, 1e-9);
    EXPECT_NEAR(created_at()->y, c.at.y, 1e-9);
    EXPECT_EQ(count(std::string("INFO Converted to logical coords: ") + c.converted), 1);
  }
}

TEST_F(PopoverTest, TheWindowAsCreated) {
  ASSERT_TRUE(show(1016, 1084));
  auto spec = windows().spec("tray-popover").value();
  EXPECT_EQ(spec.url.value, "/tray-tasks");
  EXPECT_EQ(spec.title, "Quorlin Toolbar");
  EXPECT_EQ(spec.inner_size, (platform::LogicalSize{420, 640}));
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.shadow);
  EXPECT_TRUE(spec.transparent && spec.webview_transparent && spec.always_on_top && spec.skip_taskbar);
  EXPECT_FALSE(spec.resizable);
  EXPECT_TRUE(spec.visible && spec.focused && spec.webview_focused);
  EXPECT_TRUE(spec.use_https_scheme);
  EXPECT_FALSE(spec.devtools);
  EXPECT_FALSE(spec.menu);
  EXPECT_EQ(count("INFO Window position: (806, 1084), size: 420x640"), 1);
  EXPECT_EQ(count("INFO Tray popover created at position (1016, 1084)"), 1);
}

TEST_F(PopoverTest, CreateHideShowSendsNothingThenFalseThenTrue) {
  ASSERT_TRUE(show(1016, 1084));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  ASSERT_TRUE(show(1016, 1084));
  EXPECT_FALSE(visible());
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  ASSERT_TRUE(show(500, 30));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_EQ(events(), (std::vector<std::string>{kHidden, kShown}));
  // Shown again at the new point, focused, its size untouched.
  EXPECT_EQ(count("INFO Repositioning popover to (290, 30)"), 1);
  EXPECT_EQ(app().get_window("tray-popover")->outer_position().value(), (platform::PhysicalPosition{290, 30}));
  EXPECT_TRUE(app().get_window("tray-popover")->is_focused().value());
  EXPECT_EQ(app().get_window("tray-popover")->inner_size().value(), (platform::PhysicalSize{420, 640}));
}

TEST_F(PopoverTest, AFailedHideSendsNothingAndClearsTheFlag) {
  ASSERT_TRUE(show(1016, 1084));
  windows().inject_failure("tray-popover", "hide", "busy");
  ASSERT_TRUE(show(1016, 1084));
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(count("INFO Popover hidden"), 1);
  // The next toggle shows it, although it never left the screen.
  ASSERT_TRUE(show(1016, 1084));
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_EQ(events(), (std::vector<std::string>{kShown}));
  // A failed show still sets the flag, and sends nothing.
  windows().inject_failure("tray-popover", "show", "busy");
  on_main([&] { return windows().hide("tray-popover"); });
  desktop::TRAY_POPOVER_VISIBLE = false;
  ASSERT_TRUE(show(1016, 1084));
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_EQ(events(), (std::vector<std::string>{kShown}));
}

TEST_F(PopoverTest, CommandsAndCreationFailure) {
  // Hiding before the popover exists does nothing and succeeds.
  EXPECT_TRUE(on_main([&] { return desktop::hide_tray_popover_command(app()); }));
  EXPECT_FALSE(app().get_window("tray-popover"));
  windows().inject_failure("tray-popover", "create", "no compositor");
  auto st = on_main([&] { return desktop::show_tray_popover_command(app()); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to create tray popover: no compositor");
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  windows().clear_failures();
  // The command asks for the fixed point (500, 30) physical.
  ASSERT_TRUE(on_main([&] { return desktop::show_tray_popover_command(app()); }));
  EXPECT_EQ(created_at(), (platform::LogicalPosition{290, 30}));
  ASSERT_TRUE(on_main([&] { return desktop::hide_tray_popover_command(app()); }));
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_EQ(events(), (std::vector<std::string>{kHidden}));
}

TEST_F(PopoverTest, CloseRequestAndFocusLossHideFocusGainAnnounces) {
  ASSERT_TRUE(show(1016, 1084));
  on_main([&] { return windows().user_close("tray-popover"); });
  ASSERT_TRUE(app().get_window("tray-popover"));  // kept, hidden
  EXPECT_FALSE(visible());
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  ASSERT_TRUE(show(1016, 1084));
  on_main([&] { return windows().user_focus("tray-popover"); });
  on_main([&] { return windows().user_focus("tray-popover"); });
  EXPECT_TRUE(desktop::TRAY_POPOVER_VISIBLE);
  on_main([&] { return windows().user_focus("main"); });  // the popover loses focus
  EXPECT_FALSE(visible());
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_EQ(events(), (std::vector<std::string>{kHidden, kShown, "tray-popover-shown@*=null",
                                                "tray-popover-shown@*=null", kHidden}));
}

// A click on the tray icon takes the focus from the popover before the click
// itself arrives: the popover hides on losing the focus, and the click that
// follows at once is that hide's click and shows nothing. A click later
// shows it again, and clicks keep toggling it.
TEST_F(PopoverTest, AClickRightAfterTheFocusLossThatHidThePopoverLeavesItHidden) {
  ASSERT_TRUE(show(1016, 1084));
  on_main([&] { return windows().user_focus("tray-popover"); });
  on_main([&] { return windows().user_focus("main"); });  // the click takes the focus
  ASSERT_FALSE(visible());
  clear();
  ASSERT_TRUE(show(1016, 1084));  // the click
  EXPECT_FALSE(visible());
  EXPECT_FALSE(desktop::TRAY_POPOVER_VISIBLE);
  EXPECT_EQ(count("INFO Popover hidden"), 1);
  EXPECT_TRUE(events().empty());
  for (bool shown : {true, false, true}) {
    ASSERT_TRUE(show(1016, 1084));
    EXPECT_EQ(visible(), shown);
  }
  // A focus loss long before the click: the click shows the popover.
  on_main([&] { return windows().user_focus("tray-popover"); });
  on_main([&] { return windows().user_focus("main"); });
  ASSERT_FALSE(visible());
  platform_->advance(std::chrono::milliseconds(desktop::kTrayClickAfterFocusLossMs + 1));
  ASSERT_TRUE(show(1016, 1084));
  EXPECT_TRUE(visible());
}

// The place the formula gives is kept on the work area of the monitor that
// holds the point; the log still tells the formula's place.
TEST_F(PopoverTest, ThePopoverStaysWhollyOnTheWorkAreaOfTheMonitorOfThePoint) {
  // LEFT has a panel of 30 pixels along its top; RIGHT one along its bottom.
  const auto left = monitor("LEFT", {0, 0}, {1280, 800}, {0, 30}, {1280, 770});
  const auto right = monitor("RIGHT", {1280, 0}, {1920, 1080}, {1280, 0}, {1920, 1040});
  windows().set_monitors(std::vector{left, right});
  on_main([&] {
    windows().set_window_scale("main", 1.0);
    return true;
  });
  struct Case {
    const char* name;
    double x, y;                    // the point asked for, physical
    platform::LogicalPosition at;   // where the popover goes
    const platform::Monitor* on;
  };
  const Case cases[] = {
      {"middle of LEFT", 640, 400, {430, 160}, &left},
      {"top-left corner", 0, 0, {0, 30}, &left},
      {"top-right corner of LEFT", 1279, 0, {860, 30}, &left},
      {"bottom-left corner", 0, 799, {0, 160}, &left},
      {"bottom-right corner of LEFT", 1279, 799, {860, 160}, &left},
      {"icon 5 pixels from the right edge", 1275, 26, {860, 30}, &left},
      {"below the bottom edge", 640, 804, {430, 160}, &left},
      {"left edge of RIGHT", 1285, 26, {1280, 26}, &right},
      {"bottom-right corner of RIGHT", 3199, 1079, {2780, 400}, &right},
      {"middle of RIGHT", 2240, 300, {2030, 300}, &right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (app().get_window("tray-popover")) on_main([&] { return windows().destroy("tray-popover"); });
    desktop::TRAY_POPOVER_VISIBLE = false;
    clear();
    // Created there, and shown there again after a hide.
    ASSERT_TRUE(show(c.x, c.y));
    ASSERT_TRUE(created_at());
    EXPECT_EQ(*created_at(), c.at);
    EXPECT_EQ(count(fmt::format("INFO Window position: ({}, {}), size: 420x640", c.x - 210, c.y)), 1);
    ASSERT_TRUE(show(c.x, c.y));
    ASSERT_TRUE(show(c.x, c.y));
    EXPECT_EQ(count(fmt::format("INFO Repositioning popover to ({}, {})", c.x - 210, c.y)), 1);
    const auto placed = app().get_window("tray-popover")->outer_position().value();
    EXPECT_EQ(placed, (platform::PhysicalPosition{static_cast<int>(c.at.x), static_cast<int>(c.at.y)}));
    const auto& w = *c.on;
    EXPECT_GE(placed.x, w.work_position.x);
    EXPECT_GE(placed.y, w.work_position.y);
    EXPECT_LE(placed.x + 420, w.work_position.x + static_cast<int>(w.work_size.width));
    EXPECT_LE(placed.y + 640, w.work_position.y + static_cast<int>(w.work_size.height));
  }
  // With no monitor to read, the formula's place stands.
  windows().set_monitors(std::nullopt);
  on_main([&] { return windows().destroy("tray-popover"); });
  desktop::TRAY_POPOVER_VISIBLE = false;
  ASSERT_TRUE(show(1275, 26));
  EXPECT_EQ(created_at(), (platform::LogicalPosition{1065, 26}));
}

}  // namespace popover_test
