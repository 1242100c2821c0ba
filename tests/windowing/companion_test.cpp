/*
 * Tests for the Nubbo companion window, run against a simulated platform with fake monitors,
 * stores, a window recorder and a controllable clock. The CompanionTest fixture routes window
 * events to the windowing handler, so simulated user moves and closes reach the companion logic.
 * The tests cover how settings are read from and written to the companion store, the on-screen
 * check and default placement, and how a window is created or reused. They also cover hiding and
 * closing, page-driven geometry, delayed startup restore, and the float formatting and pixel
 * saturation helpers that the geometry relies on.
 */
#include <nlohmann/json.hpp>

#include "tests/windowing/windowing_fixture.h"
#include "windowing/companion.h"
#include "windowing/service.h"
#include "windowing/window_events.h"

using namespace quorlin;
using namespace std::chrono_literals;
using Op = platform::StoreRegistry::Op;
using windowing_test::WindowingTest;

namespace companion_test {

// Fixture whose helpers all use the store file "nubbo-companion.json", so they see the same data
// that the companion code reads and writes.
class CompanionTest : public WindowingTest {
 protected:
  // The base setup must run first, because the event handler registered next is attached to the
  // app that the base builds.
  void SetUp() override {
    WindowingTest::SetUp();
    app().on_window_event(windowing::handle_window_event);
  }
  // Fails the test via value() if the store can't be opened; each call reopens the same path.
  std::shared_ptr<platform::Store> store() { return app().stores().open(store_path("nubbo-companion.json")).value(); }
  // Reads the raw file from disk, so assertions check what save calls actually persisted rather
  // than what is held in memory.
  nlohmann::json file() { return nlohmann::json::parse(test_support::read_file(store_path("nubbo-companion.json"))); }
  void monitors(std::vector<platform::Monitor> list) { windows().set_monitors(std::move(list)); }
  // The work area is set equal to the full monitor bounds, so placement results don't depend on a
  // taskbar inset.
  static platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double s = 1) {
    platform::Monitor m;
    m.position = m.work_position = {x, y};
    m.size = m.work_size = {w, h};
    m.scale_factor = s;
    return m;
  }
  // A window "main" on the first monitor, for the scale factor.
  void build_main() {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::WebviewUrl::app("/");
    ASSERT_TRUE(app().build_window(spec));
  }
  // Showing runs on the main thread because creating and reusing windows must happen there.
  Status show() { return on_main([&] { return windowing::show_nubbo_companion(app()); }); }
};

}  // namespace companion_test

using namespace companion_test;

TEST_F(CompanionTest, SettingsStoreReadsAndWrites) {
  // An empty store loads with the companion disabled.
  EXPECT_EQ(on_main([&] { return windowing::load_companion_settings(app()).value(); }).enabled, false);
  // Per the expected replies, "enabled" counts only when it is a JSON boolean, and x or y only
  // when it is a JSON integer within int32 range. 1e2 is parsed as a float, so it yields null, and
  // anchorX/anchorY never fill x or y.
  const std::pair<const char*, const char*> cases[] = {
      // stored file, then the reply as {"enabled","x","y"}
      {R"({"enabled":true,"x":100,"y":-20})", R"({"enabled":true,"x":100,"y":-20})"},
      {R"({"enabled":"yes","x":100.5,"y":7})", R"({"enabled":false,"x":null,"y":7})"},
      {R"({"enabled":1,"x":1e2,"y":3000000000})", R"({"enabled":false,"x":null,"y":null})"},
      {R"({"enabled":true,"anchorX":5.5,"anchorY":6})", R"({"enabled":true,"x":null,"y":null})"},
  };
  for (const auto& [stored, reply] : cases) {
    SCOPED_TRACE(stored);
    auto s = store();
    // Clears every key so that values from the previous case can't leak into this one.
    for (const auto& k : s->keys()) s->remove(k);
    const auto parsed = nlohmann::json::parse(stored);
    for (const auto& [k, v] : parsed.items()) s->set(k, v);
    json::Writer w;
    write_json(w, windowing::load_companion_settings(app()).value());
    EXPECT_EQ(std::move(w).finish().value(), reply);
  }
  ASSERT_TRUE(windowing::save_companion_anchor(app(), 512.5, 300));
  ASSERT_TRUE(windowing::save_companion_enabled(app(), false));
  // The file shows that anchor values are stored as floats (300.0) and that saving the anchor
  // leaves "enabled" in place.
  EXPECT_EQ(file(), nlohmann::json::parse(R"({"enabled":false,"anchorX":512.5,"anchorY":300.0})"));
  // A NaN coordinate is written as JSON null, while the other coordinate is still saved.
  ASSERT_TRUE(windowing::save_companion_anchor(app(), std::nan(""), -1.25));
  EXPECT_TRUE(file()["anchorX"].is_null());
  EXPECT_EQ(file()["anchorY"], -1.25);
  EXPECT_EQ(file()["enabled"], false);

  fail_store("nubbo-companion.json", Op::Save, "full");
  EXPECT_EQ(windowing::save_companion_anchor(app(), 1, 2).error(), "Failed to save Nubbo companion position: full");
  EXPECT_EQ(windowing::save_companion_enabled(app(), true).error(), "Failed to save Nubbo companion setting: full");
  // When the store can't be opened, a save returns the open error. A load falls back to disabled
  // and logs the error exactly once.
  fail_store("nubbo-companion.json", Op::Open, "denied");
  EXPECT_EQ(windowing::save_companion_enabled(app(), true).error(), "Failed to load Nubbo companion store: denied");
  EXPECT_FALSE(windowing::load_companion_settings(app()).value().enabled);
  EXPECT_EQ(log_count("ERROR Failed to load Nubbo companion settings: Failed to load Nubbo companion store: denied"), 1);
}

TEST_F(CompanionTest, OnScreenToleranceAndDefaultPositions) {
  monitors({monitor(0, 0, 1920, 1080)});
  // The edges are asymmetric: up to 16 logical pixels past the left or top edge still count as on
  // screen, but the right and bottom edges are exclusive.
  const std::tuple<double, double, bool> points[] = {
      {1919, 500, true}, {1920, 500, false}, {-16, 500, true}, {-16.5, 500, false},
      {500, 1079, true}, {500, 1080, false}, {500, -16, true}, {500, -16.5, false},
  };
  for (const auto& [x, y, on] : points) EXPECT_EQ(windowing::is_position_on_screen(app(), x, y), on) << x << "," << y;
  // On 1920x1080 this leaves gaps of 24 and 64 beyond the 106x100 companion. At scale 1.5 the
  // monitor is 1280x720 logical, which gives 1150 and 556 with the same gaps. A 100x100 monitor
  // yields (24, 24).
  EXPECT_EQ(windowing::default_companion_position(app()), (platform::LogicalPosition{1790, 916}));
  monitors({monitor(0, 0, 100, 100)});
  EXPECT_EQ(windowing::default_companion_position(app()), (platform::LogicalPosition{24, 24}));
  monitors({monitor(0, 0, 1920, 1080, 1.5)});
  build_main();
  EXPECT_EQ(windowing::default_companion_position(app()), (platform::LogicalPosition{1150, 556}));
  // With an empty monitor list, or with no list at all (nullopt), every point counts as on screen,
  // and the default falls back to the fixed (900, 560).
  monitors({});
  EXPECT_TRUE(windowing::is_position_on_screen(app(), -1e9, 1e9));
  EXPECT_EQ(windowing::default_companion_position(app()), (platform::LogicalPosition{900, 560}));
  windows().set_monitors(std::nullopt);
  EXPECT_TRUE(windowing::is_position_on_screen(app(), -1e9, 1e9));
}

// The saved anchor is the middle of the bottom edge. At scale 2, (1000, 800) halves to (500, 400),
// and subtracting half the 106 width and the full 100 height gives (447, 300), which is (894, 600)
// physical.
TEST_F(CompanionTest, CreatedAtItsAnchorAtScaleTwo) {
  monitors({monitor(0, 0, 1920, 1080, 2)});
  build_main();
  ASSERT_TRUE(windowing::save_companion_anchor(app(), 1000.0, 800.0));
  ASSERT_TRUE(show());
  auto spec = windows().spec("nubbo-companion");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->position, (platform::LogicalPosition{447, 300}));
  EXPECT_EQ(spec->url.value, "/nubbo-companion");
  EXPECT_EQ(spec->title, "Nubbo");
  EXPECT_EQ(spec->inner_size, (platform::LogicalSize{106, 100}));
  EXPECT_FALSE(spec->decorations || spec->shadow || spec->resizable || spec->focused || spec->webview_focused);
  EXPECT_TRUE(spec->always_on_top && spec->skip_taskbar && spec->transparent && spec->webview_transparent);
  EXPECT_FALSE(spec->parent || spec->theme);
  EXPECT_FALSE(windows().window_menu("nubbo-companion"));
  EXPECT_EQ(app().get_window("nubbo-companion")->outer_position().value(), (platform::PhysicalPosition{894, 600}));
  EXPECT_EQ(log_count("INFO [nubbo-companion] creating new window at logical (447, 300) size 106x100 (scale=2)"), 1);
  EXPECT_EQ(log_count("INFO [nubbo-companion] loaded settings: enabled=true, saved x=none, saved y=none"), 1);
  EXPECT_EQ(file()["enabled"], true);
  EXPECT_TRUE(events().empty());  // creation emits nothing
}

// Because anchorY is stored as a string, the anchor is rejected and the older x/y keys (10, 20)
// are used directly as the position.
TEST_F(CompanionTest, CreationFallsBackToOldCornerThenToTheDefault) {
  monitors({monitor(0, 0, 1920, 1080)});
  store()->set("anchorX", 5000.0);
  store()->set("anchorY", "800");
  store()->set("x", 10);
  store()->set("y", 20);
  ASSERT_TRUE(show());
  EXPECT_EQ(windows().spec("nubbo-companion")->position, (platform::LogicalPosition{10, 20}));
  ASSERT_TRUE(on_main([&] { return windows().destroy("nubbo-companion"); }));
  store()->set("anchorY", 800.0);  // both anchor keys now: (5000 - 53, 700) is off screen
  ASSERT_TRUE(show());
  EXPECT_EQ(windows().spec("nubbo-companion")->position, (platform::LogicalPosition{1790, 916}));
  EXPECT_EQ(log_count("WARN [nubbo-companion] saved anchor position (4947, 700) is off-screen, using default (1790, 916)"), 1);
}

// Showing an existing window reuses it in a fixed order: resize, reposition, reload the page,
// raise to top, unminimize, then show. It emits a single visibility event.
TEST_F(CompanionTest, ReuseResizesReplacesReloadsAndShows) {
  monitors({monitor(0, 0, 1920, 1080)});
  ASSERT_TRUE(show());
  ASSERT_TRUE(on_main([&] { return windows().user_move("nubbo-companion", {500, 400}); }));
  ASSERT_TRUE(on_main([&] { return windows().user_minimize("nubbo-companion"); }));
  windows().clear_records();
  ASSERT_TRUE(show());
  std::vector<std::string> ops;
  // Each op is flattened to "op detail" so the whole sequence can be compared in one assertion.
  for (const auto& op : windows().ops()) ops.push_back(op.op + (op.detail.empty() ? "" : " " + op.detail));
  EXPECT_EQ(ops, (std::vector<std::string>{"set_size 106x100 logical", "set_position 500,400 physical", "eval",
                                           "set_always_on_top true", "unminimize", "show"}));
  EXPECT_EQ(windows().scripts().back().script, "window.location.reload()");
  EXPECT_EQ(events(), (std::vector<std::string>{"desktop:presentation-visibility@nubbo-companion=true"}));
  // The move saved the anchor: the middle of the bottom edge.
  EXPECT_EQ(file()["anchorX"], 553.0);
  EXPECT_EQ(file()["anchorY"], 500.0);
}

// With a 200x300 borderless window moved to (100, 50), the anchor is 100 + 200/2 = 200 and 50 +
// 300 = 350, saved as a float.
TEST_F(CompanionTest, MovingSavesTheAnchorFromTheOuterSize) {
  platform::WindowSpec spec;
  spec.label = "nubbo-companion";
  spec.decorations = false;
  spec.inner_size = platform::LogicalSize{200, 300};
  ASSERT_TRUE(app().build_window(spec));
  ASSERT_TRUE(on_main([&] { return windows().user_move("nubbo-companion", {100, 50}); }));
  EXPECT_EQ(file()["anchorX"], 200.0);
  EXPECT_EQ(file()["anchorY"], 350.0);
  EXPECT_TRUE(file()["anchorX"].is_number_float());
}

// Hiding with disable writes the setting before hiding. If that write fails, the window stays
// visible and no event is sent.
TEST_F(CompanionTest, HideWithDisableAndAFailingSaveChangesNothing) {
  ASSERT_TRUE(show());
  fail_store("nubbo-companion.json", Op::Save, "full");
  auto st = on_main([&] { return windowing::hide_nubbo_companion(app(), true); });
  EXPECT_EQ(st.error(), "Failed to save Nubbo companion setting: full");
  EXPECT_TRUE(app().get_window("nubbo-companion")->is_visible().value());
  EXPECT_TRUE(events().empty());
  app().stores().clear_failures();
  // With no disable flag, the window is hidden but the stored "enabled" stays true.
  ASSERT_TRUE(on_main([&] { return windowing::hide_nubbo_companion(app(), std::nullopt); }));
  EXPECT_FALSE(app().get_window("nubbo-companion")->is_visible().value());
  EXPECT_EQ(events(), (std::vector<std::string>{"desktop:presentation-visibility@nubbo-companion=false"}));
  EXPECT_EQ(file()["enabled"], true);
  EXPECT_EQ(log_count("INFO [nubbo-companion] hide_nubbo_companion(should_disable=absent)"), 1);
}

// A user close is turned into hide-and-disable: the window survives, a disabled event goes to
// every window, and then visibility false is sent for the companion.
TEST_F(CompanionTest, ClosingTheCompanionDisablesAndHidesItAndTheNextShowReusesIt) {
  ASSERT_TRUE(show());
  ASSERT_TRUE(on_main([&] { return windows().user_close("nubbo-companion"); }));
  ASSERT_TRUE(app().get_window("nubbo-companion"));
  EXPECT_FALSE(app().get_window("nubbo-companion")->is_visible().value());
  EXPECT_EQ(file()["enabled"], false);
  EXPECT_EQ(events(), (std::vector<std::string>{"nubbo-companion-disabled@*=null",
                                                "desktop:presentation-visibility@nubbo-companion=false"}));
  windows().clear_records();
  ASSERT_TRUE(show());
  // No "create" op may appear, because the hidden window is shown again instead of being rebuilt.
  for (const auto& op : windows().ops()) EXPECT_NE(op.op, "create");
  EXPECT_TRUE(app().get_window("nubbo-companion")->is_visible().value());
  // A failed hide on close sends no visibility event.
  windows().fail_next("nubbo-companion", "hide", "gone");
  ASSERT_TRUE(on_main([&] { return windows().user_close("nubbo-companion"); }));
  EXPECT_EQ(events().back(), "nubbo-companion-disabled@*=null");
}

// Geometry fails until the companion exists.
TEST_F(CompanionTest, GeometryCommand) {
  EXPECT_EQ(on_main([&] { return windowing::set_nubbo_companion_geometry(app(), 1, 2, 3, 4); }).error(),
            "companion window not found");
  ASSERT_TRUE(show());
  windows().fail_next("nubbo-companion", "set_size", "too small");
  // The arguments are size first, then position. A failed resize is logged as a warning but
  // doesn't fail the call, and the position still applies, with 44.5 rounding to 45.
  ASSERT_TRUE(on_main([&] { return windowing::set_nubbo_companion_geometry(app(), 0, -1, 33, 44.5); }));
  EXPECT_EQ(log_count("WARN [nubbo-companion] set_size failed: too small"), 1);
  EXPECT_EQ(app().get_window("nubbo-companion")->outer_position().value(), (platform::PhysicalPosition{33, 45}));
}

// The restore task reads the setting only when its delay expires, so enabling the companion after
// one run changes nothing until the next restore is scheduled.
TEST_F(CompanionTest, StartupRestoreRunsOnlyWhenEnabled) {
  app().runtime().spawn([a = app()] { windowing::schedule_companion_restore(a, 900ms); });
  platform_->advance(1s);
  EXPECT_FALSE(app().get_window("nubbo-companion"));
  ASSERT_TRUE(windowing::set_nubbo_companion_enabled(app(), true));
  EXPECT_FALSE(app().get_window("nubbo-companion"));  // setting it shows nothing
  app().runtime().spawn([a = app()] { windowing::schedule_companion_restore(a, 900ms); });
  // One nanosecond short of the 900ms delay, no window exists yet; the final nanosecond triggers
  // it.
  platform_->advance(900ms - 1ns);
  EXPECT_FALSE(app().get_window("nubbo-companion"));
  platform_->advance(1ns);
  EXPECT_TRUE(app().get_window("nubbo-companion"));
}

// Output is the shortest text that parses back to the same double, and is never in exponent form.
// So 1e20 prints all its digits and 1.5e-7 prints as a plain decimal.
TEST(CompanionFormatTest, FloatsAreShortestRoundTripInFixedNotation) {
  const std::pair<double, const char*> cases[] = {
      {106, "106"}, {1.25, "1.25"}, {1734.5, "1734.5"}, {0.1, "0.1"}, {-0.5, "-0.5"},
      {1e20, "100000000000000000000"}, {1.5e-7, "0.00000015"}, {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(quorlin::windowing::format_float(v), text);
}

// NaN maps to 0, halves round away from zero, and out-of-range values clamp to the target type's
// limits, including infinity and negatives into an unsigned type.
TEST(PixelConversionTest, FloatsSaturateToWholePixels) {
  using quorlin::platform::saturate_pixels;
  EXPECT_EQ(saturate_pixels<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturate_pixels<std::int32_t>(2.5), 3);
  EXPECT_EQ(saturate_pixels<std::int32_t>(-2.5), -3);
  EXPECT_EQ(saturate_pixels<std::int32_t>(-2.4), -2);
  EXPECT_EQ(saturate_pixels<std::int32_t>(1e300), INT32_MAX);
  EXPECT_EQ(saturate_pixels<std::int32_t>(-std::numeric_limits<double>::infinity()), INT32_MIN);
  EXPECT_EQ(saturate_pixels<std::uint32_t>(-7.0), 0u);
  EXPECT_EQ(saturate_pixels<std::uint32_t>(4294967295.4), 4294967295u);
  EXPECT_EQ(saturate_pixels<std::uint32_t>(5e9), 4294967295u);
  // Scaling by 2 before the conversion still clamps instead of overflowing.
  EXPECT_EQ(quorlin::platform::to_physical(quorlin::platform::LogicalPosition{1e12, -1e12}, 2.0),
            (quorlin::platform::PhysicalPosition{INT32_MAX, INT32_MIN}));
}

// Extreme page-supplied values saturate: width -5 becomes 0, height 1e300 becomes UINT32_MAX, x
// -1e300 becomes INT32_MIN, and y 2.5 rounds to 3.
TEST_F(CompanionTest, GeometryFromThePageNeverOverflows) {
  ASSERT_TRUE(show());
  ASSERT_TRUE(on_main([&] { return windowing::set_nubbo_companion_geometry(app(), -5, 1e300, -1e300, 2.5); }));
  auto w = app().get_window("nubbo-companion");
  EXPECT_EQ(w->outer_position().value(), (platform::PhysicalPosition{INT32_MIN, 3}));
  EXPECT_EQ(w->inner_size().value(), (platform::PhysicalSize{0, 4294967295u}));
}
