// Menus and the window's traits in the real window system with the assembled
// application, as pages and users meet them: a check item the user clicks
// follows the page's later changes; bursts of changes to long menus shown in
// one window or in many are all shown and leave other windows answered; a
// window answers what it is.
#include "gtk_bridge_fixture.h"
#include "lib/facilities/all.h"

namespace quorlin {
namespace {

using GtkMenuTest = GtkBridgeTest;

GtkWidget* bar_of(const std::string& label) {
  GtkWindow* window = shared->platform->windows().gtk_window(label);
  return window != nullptr ? find_menu_bar(GTK_WIDGET(window)) : nullptr;
}

// The widget of the item at `index` in `shell`.
GtkWidget* nth_item(GtkWidget* shell, std::size_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* at = g_list_nth(children, static_cast<guint>(index));
  GtkWidget* out = at != nullptr ? GTK_WIDGET(at->data) : nullptr;
  g_list_free(children);
  return out;
}

// Whether `item` is a check item that shows `checked`.
bool shows_checked(GtkWidget* item, bool checked) {
  return item != nullptr && GTK_IS_CHECK_MENU_ITEM(item) &&
         static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) == checked;
}

// A page's check items, shown in its window's menu (one at the top, one in a
// submenu) and through the application's menu in another window: after the
// user clicks one (the widget toggles itself), the page's set_checked
// reaches that widget, and the other window shows each click too.
TEST_F(GtkMenuTest, ACheckItemTheUserClickedFollowsThePage) {
  // The application's menu listener, as the application installs it (the
  // shared fixture keeps only the events).
  shared->app.on_menu_event([](const AppHandle& app, const platform::MenuEvent& e) {
    shared->menu_events.push_back(e.id);
    shell::facilities::menu_item_activated(app, e);
  });
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  open("main-other", platform::WebviewUrl::app("/fixture/page.html"));
  auto made = run_in_page(view, R"JS(
    const call = (c, a) => window.__QUORLIN_IPC__.invoke("plugin:menu|" + c, a);
    window.__activated = [];
    window.__QUORLIN__.event.listen("menu://activated", (e) => window.__activated.push(e.payload.id));
    const [top] = await call("new", {kind: "Check", options: {id: "top", text: "Wrap"}});
    const [inner] = await call("new", {kind: "Check", options: {id: "inner", text: "Spell", checked: true}});
    const [sub] = await call("new", {kind: "Submenu", options: {text: "View", items: [inner]}});
    const [menu] = await call("new", {kind: "Menu", options: {items: [top, sub]}});
    await call("set_as_window_menu", {rid: menu});
    await call("set_as_app_menu", {rid: menu});
    window.__rids = {top, inner};
    return true;)JS");
  ASSERT_TRUE(made.has_value());
  // The check item of `label`'s bar: at the top, or inside the submenu.
  auto widget = [&](const std::string& label, bool inner) -> GtkWidget* {
    GtkWidget* bar = bar_of(label);
    if (bar == nullptr) return nullptr;
    if (!inner) return nth_item(bar, 0);
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(nth_item(bar, 1)));
    return sub != nullptr ? nth_item(sub, 0) : nullptr;
  };
  ASSERT_TRUE(pump_until([&] { return widget("main", false) != nullptr && widget("main-other", true) != nullptr; }));
  struct Case {
    const char* item;
    bool inner;
    bool before;  // the state when the user clicks
  };
  for (const Case& c : {Case{"top", false, false}, Case{"inner", true, true}}) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(shows_checked(widget("main", c.inner), c.before));
    // The user clicks it: the widget toggles, the page hears of it, the
    // model follows, and so does the other window.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget("main", c.inner)));
    EXPECT_TRUE(shows_checked(widget("main", c.inner), !c.before));
    auto heard = run_in_page(view, fmt::format(R"JS(
      while (!window.__activated.includes("{0}")) await new Promise((r) => setTimeout(r, 10));
      window.__activated = [];
      return await window.__QUORLIN_IPC__.invoke("plugin:menu|is_checked", {{rid: window.__rids["{0}"]}});)JS",
                                               c.item));
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(*heard, !c.before);
    EXPECT_TRUE(pump_until([&] { return shows_checked(widget("main-other", c.inner), !c.before); }))
        << "the other window does not show the user's click";
    // Then the page sets it back, and again the other way: each reaches
    // both windows' widgets.
    for (const bool state : {c.before, !c.before, c.before}) {
      ASSERT_TRUE(run_in_page(view, fmt::format(R"JS(
        await window.__QUORLIN_IPC__.invoke("plugin:menu|set_checked", {{rid: window.__rids["{}"], checked: {}}});
        return true;)JS",
                                                c.item, state)));
      EXPECT_TRUE(pump_until([&] {
        return shows_checked(widget("main", c.inner), state) && shows_checked(widget("main-other", c.inner), state);
      })) << "set_checked(" << state << ") after the user's click is not shown";
    }
  }
  // The window system alone, with a model that the user's click does not
  // change (the application sends the same state again): the widget shows
  // the model, not the click.
  platform::MenuItem check;
  check.kind = platform::MenuItem::Kind::Check;
  check.id = "native-check";
  check.text = "Native";
  const platform::Menu native{"native", {check}};
  ASSERT_TRUE(windows().set_menu("main", native));
  ASSERT_TRUE(pump_until([&] {
    GtkWidget* bar = bar_of("main");
    return bar != nullptr && item_label(bar, 0) == "Native";
  }));
  shared->menu_events.clear();
  gtk_menu_item_activate(GTK_MENU_ITEM(widget("main", false)));
  EXPECT_EQ(shared->menu_events, std::vector<std::string>{"native-check"});
  ASSERT_TRUE(shows_checked(widget("main", false), true));
  ASSERT_TRUE(windows().set_menu("main", native));
  EXPECT_TRUE(pump_until([&] { return shows_checked(widget("main", false), false); }))
      << "the model's unchecked state does not reach the widget the user checked";
  (void)windows().set_app_menu(std::nullopt);
  (void)windows().destroy("main");
  (void)windows().destroy("main-other");
  shared->app.on_menu_event([](const AppHandle&, const platform::MenuEvent& e) { shared->menu_events.push_back(e.id); });
}

// One round: 512 new items at the bounds of their texts (4096-byte ids and
// texts, 256-byte accelerators), a menu of them shown as `show`, then 512
// text changes of 4096 bytes sent at once; beside them, the same texts one
// byte longer are refused.
std::optional<nlohmann::json> long_menu_round(WebKitWebView* view, int round, const char* show) {
  return run_in_page(view, fmt::format(R"JS(
    const call = (c, a) => window.__QUORLIN_IPC__.invoke("plugin:menu|" + c, a);
    const pad = (s, n) => s + ".".repeat(n - s.length);
    const items = await Promise.all(Array.from({{length: 512}}, (_, i) => call("new", {{kind: "MenuItem", options: {{
        id: pad("R{0}-" + i, 4096), text: pad("R{0} item " + i, 4096), accelerator: pad("Ctrl+" + i, 256)}}}})
        .then((r) => r[0])));
    const refused = [];
    for (const [command, args] of [
        ["new", {{kind: "MenuItem", options: {{text: pad("", 4097)}}}}],
        ["new", {{kind: "MenuItem", options: {{id: pad("", 4097)}}}}],
        ["new", {{kind: "MenuItem", options: {{accelerator: pad("", 257)}}}}],
        ["set_text", {{rid: items[0], text: pad("", 4097)}}],
        ["set_accelerator", {{rid: items[0], accelerator: pad("", 257)}}]]) {{
      try {{ await call(command, args); refused.push("answered"); }} catch (e) {{ refused.push(String(e)); }}
    }}
    const [menu] = await call("new", {{kind: "Menu", options: {{items}}}});
    let start = performance.now();
    await call("{1}", {{rid: menu}});
    const shown = performance.now() - start;
    start = performance.now();
    const answers = await Promise.allSettled(items.map((rid, i) =>
        call("set_text", {{rid, text: pad("R{0} changed " + i, 4096)}})));
    return {{made: items.length, refused, shown, ms: performance.now() - start,
             ok: answers.filter((a) => a.status === "fulfilled").length}};)JS",
                                       round, show),
                     std::chrono::seconds(120));
}

// Whether every item of `label`'s bar shows the text round `round` changed
// it to last (the label shows its first 100 characters, then "…").
bool shows_changes(const std::string& label, int round) {
  GtkWidget* bar = bar_of(label);
  if (bar == nullptr) return false;
  for (std::size_t i = 0; i < 512; ++i) {
    std::string text = fmt::format("R{} changed {}", round, i);
    text.resize(100, '.');
    if (item_label(bar, i) != text + "\u2026") return false;
  }
  return true;
}

// Twice, a menu of 512 items with texts at their bound is shown anew and
// its every text changed at once: first as the window's menu, then as the
// application's, which every other window shows (the first menu staying
// shown beside it), with one other window and with six more open. Every
// change is answered and shown in every window that shows the menu, and the
// window asking app.getVersion() every 50 ms keeps being answered.
TEST_F(GtkMenuTest, BurstsOfLongMenuChangesAreAllShownInEveryWindow) {
  for (const int more : {0, 6}) {
    SCOPED_TRACE(fmt::format("{} more windows", more));
    WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
    WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
    std::vector<std::string> showing_app_menu = {"main-watch"};
    for (int i = 0; i < more; ++i) {
      showing_app_menu.push_back(fmt::format("main-more-{}", i));
      open(showing_app_menu.back(), platform::WebviewUrl::app("/fixture/page.html"));
    }
    for (int round = 0; round < 2; ++round) {
      const char* show = round == 0 ? "set_as_window_menu" : "set_as_app_menu";
      Watcher watcher(other);
      auto got = long_menu_round(view, round, show);
      const gint64 answered_at = g_get_monotonic_time();
      const std::vector<std::string> showing = round == 0 ? std::vector<std::string>{"main"} : showing_app_menu;
      EXPECT_TRUE(pump_until([&] {
        return std::all_of(showing.begin(), showing.end(), [&](const auto& l) { return shows_changes(l, round); });
      })) << "a window does not show the last texts";
      const double settled = static_cast<double>(g_get_monotonic_time() - answered_at) / 1000.0;
      const auto [longest, answers] = watcher.stop();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)["made"], 512);
      EXPECT_EQ((*got)["ok"], 512) << got->dump();
      EXPECT_EQ((*got)["refused"], nlohmann::json::array({"a menu item's text may be at most 4096 bytes (4097 given)",
                                                          "a menu item's id may be at most 4096 bytes (4097 given)",
                                                          "a menu item's accelerator may be at most 256 bytes (257 given)",
                                                          "a menu item's text may be at most 4096 bytes (4097 given)",
                                                          "a menu item's accelerator may be at most 256 bytes (257 given)"}));
      EXPECT_GT(answers, 0u);
      EXPECT_TRUE(shows_changes("main", 0)) << "the window's own menu changed with the application's";
      std::printf("round %d, %s with %d more windows: shown %.0f ms; 512 changes answered after %.0f ms, shown in "
                  "every window %.0f ms later; the other window waited at most %.0f ms, the main thread's longest "
                  "stall %.0f ms\n",
                  round, show, more, (*got)["shown"].get<double>(), (*got)["ms"].get<double>(), settled, longest,
                  watcher.stall_ms());
    }
    (void)windows().set_app_menu(std::nullopt);
    for (const auto& label : showing_app_menu) (void)windows().destroy(label);
    (void)windows().destroy("main");
  }
}

using GtkWindowTraitsTest = GtkBridgeTest;

// What a page learns of window `label` (null: its own) through the window
// facility: each trait, or the refusal.
std::optional<nlohmann::json> traits_of(WebKitWebView* view, const nlohmann::json& label) {
  return run_in_page(view, fmt::format(R"JS(
    const w = new window.__QUORLIN__.window.Window({});
    const out = {{}};
    for (const m of ["title", "theme", "isFullscreen", "isMaximizable", "isMinimizable", "isClosable", "isDecorated",
                     "isEnabled", "isAlwaysOnTop", "isResizable"]) {{
      try {{ out[m] = await w[m](); }} catch (e) {{ out[m] = "refused: " + e; }}
    }}
    return out;)JS",
                                       label.dump()));
}

nlohmann::json traits(std::string title, const char* theme, bool fullscreen, bool maximizable, bool minimizable,
                      bool closable, bool decorated, bool enabled, bool on_top, bool resizable) {
  return {{"title", std::move(title)}, {"theme", theme != nullptr ? nlohmann::json(theme) : nlohmann::json()},
          {"isFullscreen", fullscreen},  {"isMaximizable", maximizable},
          {"isMinimizable", minimizable}, {"isClosable", closable},
          {"isDecorated", decorated},    {"isEnabled", enabled},
          {"isAlwaysOnTop", on_top},     {"isResizable", resizable}};
}

// A page asks windows for their traits, as the window facility documents
// them, and each is answered from the GTK window as it is: as described when
// it was built, then after the window system changed it. GTK applies no
// `maximizable = false`: a resizable window answers that it can be
// maximized, a window of fixed size that it cannot. A window without a
// window manager becomes full-screen only before it is shown, so the
// full-screen row is a hidden window's.
TEST_F(GtkWindowTraitsTest, AWindowAnswersItsTraitsFromTheWindowSystem) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto build = [&](platform::WindowSpec spec) {
    spec.url = platform::WebviewUrl::app("/fixture/page.html");
    spec.inner_size = platform::LogicalSize{320, 240};
    ASSERT_TRUE(shared->app.build_window(spec));
  };
  platform::WindowSpec fixed;
  fixed.label = "main-fixed";
  fixed.title = "Fixed \u2014 \u00fcn\u00efc\u00f6d\u00e9";
  fixed.resizable = false;
  fixed.decorations = false;
  fixed.always_on_top = true;
  build(fixed);
  platform::WindowSpec unmaximizable;
  unmaximizable.label = "main-unmaximizable";
  unmaximizable.title = "Described unmaximizable";
  unmaximizable.maximizable = false;
  build(unmaximizable);
  platform::WindowSpec hidden;
  hidden.label = "main-hidden";
  hidden.title = "Hidden";
  hidden.visible = false;
  build(hidden);
  GtkWindow* hidden_window = windows().gtk_window("main-hidden");
  gtk_window_set_type_hint(hidden_window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_widget_realize(GTK_WIDGET(hidden_window));
  gtk_window_fullscreen(hidden_window);
  GtkWindow* fixed_window = windows().gtk_window("main-fixed");
  GtkSettings* settings = gtk_settings_get_default();

  struct Stage {
    const char* what;
    std::function<void()> change;
    std::map<std::string, nlohmann::json> expected;  // by label ("main" asks for itself)
  };
  const Stage stages[] = {
      {"as built", [] {},
       {{"main", traits("main", "light", false, true, true, true, true, true, false, true)},
        {"main-fixed", traits(fixed.title, "light", false, false, true, true, false, true, true, false)},
        {"main-unmaximizable", traits("Described unmaximizable", "light", false, true, true, true, true, true, false, true)},
        {"main-hidden", traits("Hidden", "light", true, true, false, true, true, true, false, true)}}},
      {"changed by the window system",
       [&] {
         ASSERT_TRUE(windows().set_title("main-fixed", "Renamed"));
         ASSERT_TRUE(windows().set_always_on_top("main-fixed", false));
         gtk_window_set_deletable(fixed_window, FALSE);
         gtk_widget_set_sensitive(GTK_WIDGET(fixed_window), FALSE);
         gtk_window_set_resizable(fixed_window, TRUE);
         gtk_window_unfullscreen(hidden_window);
         g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
       },
       {{"main", traits("main", "dark", false, true, true, true, true, true, false, true)},
        {"main-fixed", traits("Renamed", "dark", false, true, true, false, false, false, false, true)},
        {"main-hidden", traits("Hidden", "dark", false, true, false, true, true, true, false, true)}}},
      {"a theme whose name says nothing of its colours",
       [&] { g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Plain", nullptr); },
       {{"main", traits("main", nullptr, false, true, true, true, true, true, false, true)}}},
      {"a dark theme by its name",
       [&] { g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr); },
       {{"main", traits("main", "dark", false, true, true, true, true, true, false, true)}}},
      {"GTK's own theme again",
       [&] { g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr); },
       {{"main", traits("main", "light", false, true, true, true, true, true, false, true)}}},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    stage.change();
    for (const auto& [label, expected] : stage.expected) {
      auto got = traits_of(view, label == "main" ? nlohmann::json() : nlohmann::json(label));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, expected) << label;
    }
  }
  // A window that has gone answers as any gone window does.
  (void)windows().destroy("main-hidden");
  auto gone = traits_of(view, "main-hidden");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ((*gone)["title"], "refused: window not found: main-hidden");
  for (const char* label : {"main-fixed", "main-unmaximizable", "main"}) (void)windows().destroy(label);
}

}  // namespace
}  // namespace quorlin
