/*
 * Checks how the windowing service opens the Settings and About windows on a headless application.
 * Each test runs the open calls on the main thread through the fixture's on_main, then inspects
 * the resulting window spec, window menu and the operations the backend recorded. Reopening an
 * existing Settings window must issue show, unminimize and set_focus in that order, and it must
 * stop at the first refused step. A failure to build a window is returned as an error, while a
 * failure to set its menu leaves a working window with no menu.
 */
#include "tests/windowing/windowing_fixture.h"
#include "windowing/service.h"

using namespace quorlin;
using windowing_test::WindowingTest;

namespace {
// Returns, in recorded order, only the operation names logged for `label`, so a test can compare
// an exact sequence without other windows' operations getting in the way.
std::vector<std::string> ops_of(const platform::HeadlessWindowBackend& b, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& op : b.ops()) {
    if (op.label == label) out.push_back(op.op);
  }
  return out;
}
}  // namespace

TEST_F(WindowingTest, SettingsAndAboutAreBuiltFromTheStandardDescription) {
  ASSERT_TRUE(on_main([&] { return windowing::open_settings_window(app()); }));
  ASSERT_TRUE(on_main([&] { return windowing::open_about_window(app()); }));
  auto settings = windows().spec("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->url.value, "/desktop-settings?popup=true");
  EXPECT_EQ(settings->url.kind, platform::WebviewUrl::Kind::App);
  EXPECT_EQ(settings->title, "Quorlin Settings");
  EXPECT_EQ(settings->inner_size, (platform::LogicalSize{940, 720}));
  EXPECT_EQ(settings->min_inner_size, (platform::LogicalSize{760, 600}));
  EXPECT_TRUE(settings->resizable && settings->visible && settings->focused && settings->webview_focused);
  EXPECT_TRUE(settings->transparent && settings->webview_transparent && settings->center);
  EXPECT_EQ(settings->theme, platform::Theme::Dark);
  EXPECT_TRUE(settings->use_https_scheme);
  EXPECT_FALSE(settings->devtools);
  EXPECT_FALSE(settings->parent);
  EXPECT_FALSE(settings->position);
  ASSERT_TRUE(windows().window_menu("settings"));
  auto about = windows().spec("about");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->url.value, "/about-quorlin?popup=true");
  EXPECT_EQ(about->title, "About Quorlin");
  EXPECT_FALSE(about->resizable);
  EXPECT_EQ(about->inner_size, about->min_inner_size);
  EXPECT_TRUE(windows().window_menu("about"));
  EXPECT_NE(windows().window_menu("about")->id, "");
}

// Replaces the managed configuration before opening Settings: the identifier differs, the first
// entry is not labelled `main`, and that entry's useHttpsScheme is off. The expected result is
// devtools on (it is off with the built-in configuration) and the https scheme still used.
TEST_F(WindowingTest, StandardDescriptionFollowsTheMainEntryAndTheIdentifier) {
  auto config = manifest::build_app_configuration();
  config.identifier = "com.quorlin.app.dev";  // longer than the production one
  config.windows.front().label = "Main";       // no entry labelled exactly `main`
  config.windows.front().useHttpsScheme = false;
  app().manage(std::make_shared<manifest::AppConfiguration>(config));
  ASSERT_TRUE(on_main([&] { return windowing::open_settings_window(app()); }));
  EXPECT_TRUE(windows().spec("settings")->devtools);
  EXPECT_TRUE(windows().spec("settings")->use_https_scheme);
}

TEST_F(WindowingTest, MinimisedSettingsIsReusedWithoutASecondBuild) {
  ASSERT_TRUE(on_main([&] { return windowing::open_settings_window(app()); }));
  ASSERT_TRUE(on_main([&] { return windows().user_resize("settings", {1200, 800}); }));
  ASSERT_TRUE(on_main([&] { return windows().user_minimize("settings"); }));
  // Drops the operations of the first open, the resize and the minimise, so the check below sees
  // only what the reopen did.
  windows().clear_records();
  ASSERT_TRUE(on_main([&] { return windowing::open_settings_window(app()); }));
  EXPECT_EQ(ops_of(windows(), "settings"), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  auto w = app().get_window("settings");
  EXPECT_FALSE(w->is_minimized().value());
  EXPECT_TRUE(w->is_focused().value());
  // The size the user set survives, which shows the existing window was reused rather than rebuilt
  // at its 940x720 description.
  EXPECT_EQ(w->inner_size().value(), (platform::PhysicalSize{1200, 800}));
}

TEST_F(WindowingTest, ReuseStopsAtTheFirstRefusedStepWithItsText) {
  struct Case {
    const char* op;
    const char* error;
    std::vector<std::string> ops;
  };
  // Each case gives the refused step, the error text it produces and the steps recorded before it.
  // The refused step is not recorded: a refused unminimize leaves only {"show"} and returns
  // "Failed to restore Settings: gone".
  const Case cases[] = {
      {"show", "Failed to show Settings: gone", {}},
      {"unminimize", "Failed to restore Settings: gone", {"show"}},
      {"set_focus", "Failed to focus Settings: gone", {"show", "unminimize"}},
  };
  ASSERT_TRUE(on_main([&] { return windowing::open_settings_window(app()); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    windows().clear_records();
    windows().inject_failure("settings", c.op, "gone");
    auto st = on_main([&] { return windowing::open_settings_window(app()); });
    // Cleared straight after the call, so the next case starts with no injected fault.
    windows().clear_failures();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(ops_of(windows(), "settings"), c.ops);
  }
}

TEST_F(WindowingTest, BuildFailureIsReturnedAndAMenuFailureIsDropped) {
  // "*" applies the fault to any label. The backend's text is wrapped as "Failed to create About
  // Quorlin: ...".
  windows().inject_failure("*", "create", "no display");
  EXPECT_EQ(on_main([&] { return windowing::open_about_window(app()); }).error(),
            "Failed to create About Quorlin: no display");
  windows().clear_failures();
  // With only set_menu failing, the open still reports success and the window exists; only its
  // menu is missing.
  windows().inject_failure("*", "set_menu", "menu refused");
  ASSERT_TRUE(on_main([&] { return windowing::open_about_window(app()); }));
  EXPECT_TRUE(app().get_window("about"));
  EXPECT_FALSE(windows().window_menu("about"));
}
