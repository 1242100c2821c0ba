/*
 * Checks the application menu and its actions on the headless platform through DesktopFixture. The
 * menu's structure is rendered as an indented outline and compared to fixed text. Each item is
 * triggered as a user choice on the main thread, and the tests then inspect log lines, emitted
 * events, window specs, popups, scripts and the operations recorded by the headless window
 * backend. Injected failures on one window show that actions log the error and carry on. Each test
 * calls start itself, choosing the identifier.
 */
#include "desktop/app_menu.h"
#include "desktop/menu_actions.h"
#include "desktop/service.h"
#include "tests/desktop/desktop_fixture.h"
#include "windowing/main_window.h"

using namespace quorlin;

namespace menu_test {

// The menu as one line per item: kind, id, text and accelerator, indented
// under its submenu.
std::string outline(const std::vector<platform::MenuItem>& items, int depth = 0) {
  // Two spaces per level of depth, with submenu children rendered right after their header line,
  // so the order of items is part of what is compared.
  std::string out;
  for (const auto& item : items) {
    out += std::string(depth * 2, ' ');
    switch (item.kind) {
      case platform::MenuItem::Kind::Separator: out += "---"; break;
      case platform::MenuItem::Kind::Submenu: out += item.text + ":"; break;
      case platform::MenuItem::Kind::Predefined: out += "[" + item.role + "] " + item.text; break;
      // Plain items show id, text and accelerator, the accelerator only when set.
      default: out += item.id + " " + item.text + (item.accelerator ? " " + *item.accelerator : ""); break;
    }
    out += "\n";
    if (item.kind == platform::MenuItem::Kind::Submenu) out += outline(item.children, depth + 1);
  }
  return out;
}

// Must match outline's output exactly, including indentation and the final newline.
constexpr const char* kProductionMenu = R"(File:
  about About Quorlin
  check_updates Check for Updates...
  ---
  settings Settings... CmdOrCtrl+,
  clear_data Clear App Data...
  ---
  [hide] Hide Quorlin
  [hide_others] Hide Others
  [show_all] Show All
  ---
  [quit] Quit Quorlin
Edit:
  [undo] Undo
  [redo] Redo
  ---
  [cut] Cut
  [copy] Copy
  [paste] Paste
  [select_all] Select All
View:
  reload Reload CmdOrCtrl+R
  ---
  [fullscreen] Toggle Full Screen
Window:
  new_window New Window CmdOrCtrl+Shift+N
  ---
  [minimize] Minimize
  [maximize] Zoom
  ---
  [close_window] Close Window
Help:
  documentation Documentation
  report_issue Report an Issue
)";

class MenuTest : public desktop_testing::DesktopFixture {
 protected:
  void choose(const std::string& label, const std::string& id) {
    // Goes through the backend as a user's choice on the main thread, so the same handler runs as
    // for a real click.
    ASSERT_TRUE(on_main([&] { return windows().user_choose_menu_item(label, id); }));
  }
  platform::Window window(const std::string& label) { return *app().get_window(label); }
  // Builds a window with the given label showing the app's root page, after the setup step has
  // attached the application menu.
  platform::Window build(const std::string& label) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.url = platform::WebviewUrl::app("/");
    auto w = app().build_window(spec);
    EXPECT_TRUE(w);
    return w.value();
  }
};

TEST_F(MenuTest, StructureForBothIdentifiers) {
  start("com.quorlin.app");
  auto menu = desktop::build_app_menu(app());
  ASSERT_TRUE(menu);
  EXPECT_EQ(outline(menu->items), kProductionMenu);
  // TearDown is called by hand so the test can start again under another identifier. start picks a
  // fresh root folder from counter_.
  TearDown();
  start("com.quorlin.dev");
  menu = desktop::build_app_menu(app());
  ASSERT_TRUE(menu);
  std::string development = kProductionMenu;
  const std::string fullscreen = "  [fullscreen] Toggle Full Screen\n";
  // The development menu is the production one with one extra item right after Toggle Full Screen
  // under View.
  development.insert(development.find(fullscreen) + fullscreen.size(),
                     "  toggle_devtools Toggle Developer Tools CmdOrCtrl+Alt+I\n");
  EXPECT_EQ(outline(menu->items), development);
}

TEST_F(MenuTest, PopUpResolvesOwnThenApplicationWideThenNone) {
  start();
  // A window opened after the setup step shows the application-wide menu.
  auto later = build("main-7");
  ASSERT_TRUE(on_main([&] { return desktop::open_windows_app_menu(later, 12.5, 40); }));
  // A window with a menu of its own pops that one up.
  platform::Menu own;
  own.id = "own-menu";
  ASSERT_TRUE(on_main([&] { return later.set_menu(own); }));
  ASSERT_TRUE(on_main([&] { return desktop::open_windows_app_menu(later, 1, 2); }));
  auto popups = windows().popups();
  // Popups are recorded in order: first the application-wide menu for the later window, then its
  // own menu once set.
  ASSERT_EQ(popups.size(), 2u);
  EXPECT_EQ(popups[0].menu_id, "app-menu");
  EXPECT_EQ(popups[0].at, (platform::LogicalPosition{12.5, 40}));
  EXPECT_EQ(popups[1].menu_id, "own-menu");
  // Without any menu at all.
  ASSERT_TRUE(on_main([&] { return windows().set_app_menu(std::nullopt); }));
  ASSERT_TRUE(on_main([&] { return window("main").set_menu(std::nullopt); }));
  // With neither the window's nor the application-wide menu present, the popup fails with a fixed
  // message.
  auto st = on_main([&] { return desktop::open_windows_app_menu(window("main"), 0, 0); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Application menu unavailable");
  // A framework failure is answered as its text.
  windows().inject_failure("main-7", "popup_menu", "no pointer");
  st = on_main([&] { return desktop::open_windows_app_menu(later, 0, 0); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no pointer");
}

TEST_F(MenuTest, MenuBarHiddenAndShownKeepsTheMenu) {
  start();
  auto main = window("main");
  ASSERT_TRUE(on_main([&] { return desktop::set_windows_menu_bar_visible(main, false); }));
  EXPECT_EQ(windows().menu_bar_visible("main"), false);
  // Still attached: it still pops up.
  ASSERT_TRUE(on_main([&] { return desktop::open_windows_app_menu(main, 5, 5); }));
  ASSERT_TRUE(on_main([&] { return desktop::set_windows_menu_bar_visible(main, true); }));
  EXPECT_EQ(windows().menu_bar_visible("main"), true);
  EXPECT_EQ(windows().window_menu("main")->id, "app-menu");
  // A window without any menu: both succeed and nothing changes.
  ASSERT_TRUE(on_main([&] { return windows().set_app_menu(std::nullopt); }));
  windows().clear_records();
  ASSERT_TRUE(on_main([&] { return desktop::set_windows_menu_bar_visible(main, false); }));
  ASSERT_TRUE(on_main([&] { return desktop::set_windows_menu_bar_visible(main, true); }));
  for (const auto& op : windows().ops()) EXPECT_NE(op.op, "set_menu_bar_visible");
}

TEST_F(MenuTest, NewWindowSharesOneCounterWithTheCommand) {
  start();
  // The counter's current value is the number the next window takes. For example, with base 5, the
  // menu makes main-5, the command main-6, and the menu again main-7. This shows the menu and the
  // command share one counter.
  const std::uint32_t base = windowing::MAIN_WINDOW_COUNTER.load();
  auto label = [base](std::uint32_t n) { return "main-" + std::to_string(base + n); };
  choose("main", "new_window");
  settle();
  auto by_command = on_main([&] { return windowing::open_new_window(app()); });
  ASSERT_TRUE(by_command);
  settle();
  choose("main", "new_window");
  settle();
  EXPECT_EQ(by_command.value(), label(1));
  EXPECT_EQ(count("INFO New window menu clicked"), 2);
  EXPECT_EQ(count("INFO New window '" + label(0) + "' created successfully from menu"), 1);
  EXPECT_EQ(count("INFO New window '" + label(2) + "' created successfully from menu"), 1);
  auto spec = windows().spec(label(2)).value();
  EXPECT_EQ(spec.url.value, "/");
  EXPECT_EQ(spec.title, "Quorlin");
  EXPECT_EQ(spec.inner_size, (platform::LogicalSize{1400, 900}));
  EXPECT_EQ(spec.min_inner_size, (platform::LogicalSize{1024, 768}));
  EXPECT_TRUE(spec.center && spec.resizable && spec.focused && spec.use_https_scheme);
  EXPECT_FALSE(spec.transparent || spec.devtools || spec.menu);
  EXPECT_EQ(spec.theme, platform::Theme::Dark);
  // A failed creation uses its number up.
  windows().inject_failure(label(3), "create", "no room");
  choose("main", "new_window");
  settle();
  EXPECT_EQ(count("ERROR Failed to create new window: no room"), 1);
  choose("main", "new_window");
  settle();
  EXPECT_TRUE(app().get_window(label(4)));
}

// Every window's page is handed the reload script, which lets a page that
// defines the hook decide; a window that refuses the script is logged and
// the others still get it.
TEST_F(MenuTest, ReloadGoesOnPastAFailingWindow) {
  start();
  build("popup-3");
  build("settings");
  windows().inject_failure("popup-3", "eval", "page crashed");
  choose("main", "reload");
  EXPECT_EQ(count(R"(INFO Reloading 3 windows: ["main", "popup-3", "settings"])"), 1);
  for (const char* label : {"main", "popup-3", "settings"}) {
    EXPECT_EQ(count(std::string("INFO Reloading window: ") + label), 1) << label;
  }
  EXPECT_EQ(count("ERROR Failed to reload window popup-3: page crashed"), 1);
  const std::string script =
      "if (!window.__quorlinReloadWithRecordingGuard) { window.location.reload(); } else { "
      "window.__quorlinReloadWithRecordingGuard(); }";
  // Pins the script's length, so any change to its text shows here too.
  ASSERT_EQ(script.size(), 129u);
  std::vector<std::string> got;
  for (const auto& r : windows().scripts()) {
    EXPECT_EQ(r.script, script) << r.label;
    got.push_back(r.label);
  }
  // popup-3 is absent because its eval failed. The windows after it still received the script.
  EXPECT_EQ(got, (std::vector<std::string>{"main", "settings"}));
  // The script is the way: no view is reloaded natively.
  for (const auto& op : windows().ops()) EXPECT_NE(op.op, "reload") << op.label;
}

TEST_F(MenuTest, QuickActionsAndIgnoredIds) {
  start();
  choose("main", "clear_data");
  EXPECT_EQ(events(), (std::vector<std::string>{"clear-app-data@*=null"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO Clear app data triggered from menu"}));
  clear();
  // Production identifier: no developer tools, no log line; unknown ids likewise.
  for (const char* id : {"toggle_devtools", "no_such_item"}) {
    on_main([&] {
      platform_->app().core()->on_menu_event(platform::MenuEvent{id});
      return true;
    });
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(events().empty());
  choose("main", "check_updates");
  settle();
  EXPECT_EQ(count("INFO Manual update check triggered from menu"), 1);
}

TEST_F(MenuTest, DeveloperToolsConcernTheMainWindow) {
  start("com.quorlin.dev");
  build("settings");
  // Chosen from the settings window, yet devtools open on main, exactly once.
  choose("settings", "toggle_devtools");
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO Toggle devtools menu clicked",
                                               "INFO Found main window, attempting to open devtools",
                                               "INFO Called open_devtools()"}));
  int opened = 0;
  for (const auto& op : windows().ops()) opened += op.label == "main" && op.op == "open_devtools";
  EXPECT_EQ(opened, 1);
  clear();
  // With main destroyed, the same choice only logs that the main window is missing.
  on_main([&] { return windows().destroy("main"); });
  choose("settings", "toggle_devtools");
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO Toggle devtools menu clicked", "ERROR Could not find main window"}));
}

TEST_F(MenuTest, AboutSettingsAndHelpPagesOpenTheirWindows) {
  start();
  choose("main", "about");
  choose("main", "settings");
  choose("main", "documentation");
  settle();
  choose("main", "documentation");
  settle();
  choose("main", "report_issue");
  settle();
  EXPECT_TRUE(app().get_window("about"));
  EXPECT_TRUE(app().get_window("settings"));
  std::vector<std::pair<std::string, std::string>> popups;
  for (const auto& label : windows().labels()) {
    // Help windows are collected by their "popup-" label prefix. Documentation chosen twice opens
    // two separate popups rather than reusing one.
    if (label.rfind("popup-", 0) == 0) popups.emplace_back(windows().spec(label)->url.value, windows().spec(label)->title);
  }
  EXPECT_EQ(popups, (std::vector<std::pair<std::string, std::string>>{{"/help?popup=true", "Help Center"},
                                                                       {"/help?popup=true", "Help Center"},
                                                                       {"/help?popup=true#help-feedback",
                                                                        "Report an Issue"}}));
  // A failure is logged under its action's name.
  windows().inject_failure("about", "show", "gone");
  choose("main", "about");
  // The error nests the show failure inside the action's name.
  EXPECT_EQ(count("ERROR Failed to open About Quorlin: Failed to show About Quorlin: gone"), 1);
}

}  // namespace menu_test
