// The real window system with the assembled application: pages of the
// application's own scheme call commands through the bridge and receive
// events; foreign pages, sub-frames and external popups do not; pages open
// no windows of their own; menus, accelerators and window events.
#include "gtk_bridge_fixture.h"

namespace quorlin {
namespace {

// The calls of the comparison: name and body (a JSON value, or bytes).
struct Call {
  std::string name;
  nlohmann::json args;
  std::optional<std::vector<int>> bytes;
};

TEST_F(GtkBridgeTest, OwnPageCallsAnswerAsTheHeadlessApplicationDoes) {
  const std::vector<Call> calls = {
      {"is_tray_popover_visible", nlohmann::json::object(), {}},
      {"native_glass_supported", nlohmann::json::object(), {}},
      {"recording_caption_model_status", nlohmann::json::object(), {}},
      {"check_spelling", {{"blocks", nlohmann::json::array()}}, {}},
      {"check_spelling", {{"blocks", "not a list"}}, {}},
      {"set_badge_count", {{"count", "seven"}}, {}},
      {"no_such_command", nlohmann::json::object(), {}},
      {"plugin:store|get", {{"key", "k"}}, {}},
      {"plugin:nothing|here", nlohmann::json::object(), {}},
      {"is_tray_popover_visible", nullptr, std::vector<int>{1, 2, 3}},
      // A reply that may travel as JSON text built directly.
      {"plugin:sql|load", {{"db", "sqlite:bridge.db"}}, {}},
      {"plugin:sql|select",
       {{"db", "sqlite:bridge.db"}, {"query", "SELECT 1 AS a, 'x\u00e9' AS b, x'0001ff' AS c, 2.5 AS d, NULL AS e"},
        {"values", nlohmann::json::array()}},
       {}},
  };
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  nlohmann::json table = nlohmann::json::array();
  for (const auto& c : calls) {
    table.push_back({c.name, c.bytes ? nlohmann::json(*c.bytes) : c.args, c.bytes.has_value()});
  }
  auto answers = run_in_page(view, fmt::format(R"JS(
    const out = [];
    for (const [name, args, bytes] of {}) {{
      try {{
        out.push({{ok: true, value: await window.__QUORLIN_IPC__.invoke(name, bytes ? new Uint8Array(args) : args)}});
      }} catch (error) {{
        out.push({{ok: false, error: error}});
      }}
    }}
    return out;)JS", table.dump()));
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), calls.size());

  testing::HeadlessProcess headless(QUORLIN_HEADLESS_BIN);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    nlohmann::json request = {{"invoke", calls[i].name}, {"window", "main"}};
    if (calls[i].bytes) {
      request["bytes"] = "AQID";
    } else {
      request["args"] = calls[i].args;
    }
    auto expected = headless.call_request(request);
    nlohmann::json want = {{"ok", expected["ok"]}};
    want[expected["ok"].get<bool>() ? "value" : "error"] = expected[expected["ok"].get<bool>() ? "value" : "error"];
    EXPECT_EQ((*answers)[i], want) << calls[i].name;
  }
}


// A picked file of 100 MiB reaches the page whole: its exact bytes as a
// Uint8Array; a text file's exact text as a string. The bytes wait for the page once, at an
// address only that page can fetch, and what they held of the pages' budget
// is given back once delivered.
TEST_F(GtkBridgeTest, AHundredMebibyteFileReachesThePageWithItsExactBytes) {
  const auto& dirs = shared->app.dirs();
  std::filesystem::create_directories(dirs.local_data);
  const std::filesystem::path bin = dirs.local_data / "picked.bin", txt = dirs.local_data / "picked.txt";
  const std::string bytes = quorlin::test_support::noise(100 * 1024 * 1024);
  // The text takes the same way (8 MiB of it here; the headless tests read
  // 100 MiB of text), decoded in the page.
  std::string text = "\xef\xbb\xbf";  // a byte-order mark, which the page's text keeps
  while (text.size() < 8 * 1024 * 1024) text += "line \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x8e\n";
  std::ofstream(bin, std::ios::binary) << bytes;
  std::ofstream(txt, std::ios::binary) << text;
  const std::size_t held_before = platform::page_memory().in_use();

  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  // The addresses the bytes waited at, as WebKit loads them.
  std::vector<std::string> addresses;
  const gulong watch = g_signal_connect(
      view, "resource-load-started",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
        const std::string uri = webkit_web_resource_get_uri(resource);
        if (uri.find("/__quorlin__/answer/") != std::string::npos) {
          static_cast<std::vector<std::string>*>(data)->push_back(uri);
        }
      }),
      &addresses);
  auto got = run_in_page(view, fmt::format(R"JS(
    const fnv = (u) => {{ let h = 2166136261; for (let i = 0; i < u.length; ++i) h = Math.imul(h ^ u[i], 16777619) >>> 0; return h; }};
    const read = await window.__QUORLIN__.fs.readFile({});
    const text = await window.__QUORLIN_IPC__.invoke("plugin:fs|read_text_file", {{path: {}}});
    return {{isBytes: read instanceof Uint8Array, length: read.length, hash: fnv(read),
            isText: typeof text === "string", textHash: fnv(new TextEncoder().encode(text))}};)JS",
                                           nlohmann::json(bin.string()).dump(), nlohmann::json(txt.string()).dump()),
                         std::chrono::seconds(240));
  g_signal_handler_disconnect(view, watch);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["isBytes"], true);
  EXPECT_EQ((*got)["length"], bytes.size());
  EXPECT_EQ((*got)["hash"], fnv1a(bytes));
  EXPECT_EQ((*got)["isText"], true);
  EXPECT_EQ((*got)["textHash"], fnv1a(text));
  // Each address answers once: fetched again by the same page, it fails.
  ASSERT_EQ(addresses.size(), 2u);
  auto again = run_in_page(view, fmt::format(R"JS(
    try {{ await fetch({}); return "fetched"; }} catch (e) {{ return "refused"; }})JS",
                                             nlohmann::json(addresses[0]).dump()));
  EXPECT_EQ(again, "refused");
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; }))
      << platform::page_memory().in_use() << " bytes of the pages' budget still held";
}

// An image's pixels reach the page as a Uint8Array of their exact bytes,
// answered as bytes (fetched from an answer's address, as a file's are):
// of a PNG the page hands over, decoded off the main thread, and of pixels
// it gave.
TEST_F(GtkBridgeTest, AnImagesPixelsReachThePageAsBytes) {
  const std::filesystem::path png = shared->app.dirs().local_data / "picture.png";
  std::filesystem::create_directories(png.parent_path());
  ASSERT_TRUE(quorlin::test_support::write_noise_png(png, 64, 32));
  std::ifstream in(png, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  int answers = 0;
  const gulong watch = g_signal_connect(
      view, "resource-load-started",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
        const std::string uri = webkit_web_resource_get_uri(resource);
        if (uri.find("/__quorlin__/answer/") != std::string::npos) ++*static_cast<int*>(data);
      }),
      &answers);
  auto got = run_in_page(view, fmt::format(R"JS(
    const image = window.__QUORLIN__.image.Image;
    const out = [];
    for (const made of [image.fromBytes(new Uint8Array({})), image.new([1, 2, 3, 4, 5, 6, 7, 8], 2, 1)]) {{
      const pixels = await (await made).rgba();
      out.push({{isBytes: pixels instanceof Uint8Array, bytes: Array.from(pixels)}});
    }}
    return out;)JS",
                                           nlohmann::json(std::vector<std::uint8_t>(file.begin(), file.end())).dump()));
  g_signal_handler_disconnect(view, watch);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(answers, 2) << "the pixels did not come as byte answers";
  const std::string noise = quorlin::test_support::noise(64 * 32 * 4);
  const nlohmann::json expected = {
      {{"isBytes", true}, {"bytes", std::vector<std::uint8_t>(noise.begin(), noise.end())}},
      {{"isBytes", true}, {"bytes", {1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  EXPECT_EQ(*got, expected);
}

// A page whose web process ends while its answer of 100 MiB waits for it
// (the page is busy and never fetches it) lets go of it: the pages' budget
// is given back at once, and another window then reads the same file whole.
TEST_F(GtkBridgeTest, AnAnswerParkedForAPageWhoseWebProcessEndedIsLetGo) {
  const auto& dirs = shared->app.dirs();
  std::filesystem::create_directories(dirs.local_data);
  const std::filesystem::path bin = dirs.local_data / "parked.bin";
  const std::string bytes = quorlin::test_support::noise(100 * 1024 * 1024);
  std::ofstream(bin, std::ios::binary) << bytes;
  const std::size_t held_before = platform::page_memory().in_use();
  const std::string path = nlohmann::json(bin.string()).dump();

  WebKitWebView* hostile = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  // The read is asked, then the page spins: the answer is parked, never
  // fetched (the script's own result may not come back from a spinning page).
  (void)run_in_page(hostile, fmt::format(R"JS(
    window.__QUORLIN__.fs.readFile({});
    setTimeout(() => {{ for (;;) {{}} }}, 0);
    return "asked";)JS", path),
                    std::chrono::seconds(5));
  ASSERT_TRUE(pump_until([&] { return windows().parked_answers("main") == 1; }, std::chrono::seconds(120)));
  EXPECT_GE(platform::page_memory().in_use(), held_before + 100 * 1024 * 1024) << "the parked answer holds its bytes";

  webkit_web_view_terminate_web_process(hostile);
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; }))
      << platform::page_memory().in_use() << " bytes of the pages' budget still held";
  EXPECT_EQ(windows().parked_answers("main"), 0u);

  WebKitWebView* honest = open("main-2", platform::WebviewUrl::app("/fixture/page.html"));
  auto got = run_in_page(honest, fmt::format(R"JS(
    const fnv = (u) => {{ let h = 2166136261; for (let i = 0; i < u.length; ++i) h = Math.imul(h ^ u[i], 16777619) >>> 0; return h; }};
    try {{
      const read = await window.__QUORLIN__.fs.readFile({});
      return {{length: read.length, hash: fnv(read)}};
    }} catch (e) {{
      return {{error: String(e)}};
    }})JS", path),
                         std::chrono::seconds(240));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["length"], bytes.size()) << got->dump();
  EXPECT_EQ((*got)["hash"], fnv1a(bytes));
  (void)windows().destroy("main-2");
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; }));
}

// A page's arguments may nest 128 levels (the event's payload 127 inside
// them); deeper ones are refused as they are read, and the page's next call
// is answered. (The page's own JSON.stringify gives up on a value much
// deeper than 10,000 levels; the headless test sends 60,000 as text.)
TEST_F(GtkBridgeTest, ArgumentsNestAtMost128Levels) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto answers = run_in_page(view, R"JS(
    const nest = (levels) => { let v = []; for (let i = 1; i < levels; i++) v = [v]; return v; };
    const out = [];
    for (const levels of [127, 128, 10000]) {
      try {
        out.push({ok: true, value: await window.__QUORLIN_IPC__.invoke("plugin:event|emit",
                                                                          {event: "deep", payload: nest(levels)})});
      } catch (error) {
        out.push({ok: false, error: String(error)});
      }
    }
    out.push({ok: true, value: await window.__QUORLIN_IPC__.invoke("native_glass_supported", {})});
    return out;)JS");
  ASSERT_TRUE(answers.has_value());
  const std::string refused = "the arguments of plugin:event|emit nest deeper than 128 levels";
  EXPECT_EQ(*answers, nlohmann::json::parse(R"([{"ok":true,"value":null},{"ok":false,"error":")" + refused +
                                            R"("},{"ok":false,"error":")" + refused +
                                            R"("},{"ok":true,"value":false}])"));
}

TEST_F(GtkBridgeTest, ForeignPagesAndSubFramesCannotCall) {
  // Neither the page's own world nor a sub-frame has a message handler to
  // post to: only the bridge's isolated world has one, and a sub-frame has
  // no transport.
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/host.html"));
  ASSERT_TRUE(pump_until([&] {
    auto ready = run_in_page(view, "return !!(frames[0] && frames[0].__probe);");
    return ready && *ready == true;
  }));
  auto frame = run_in_page(view, R"JS(
    return [typeof window.__QUORLIN_IPC__, typeof frames[0].__QUORLIN_IPC__, frames[0].__probe,
            await window.__QUORLIN_IPC__.invoke("is_tray_popover_visible", {}),
            typeof window.__QUORLIN__.store, typeof frames[0].__QUORLIN__, typeof window.webkit];)JS");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)[0], "object");
  EXPECT_EQ((*frame)[1], "undefined");
  EXPECT_EQ((*frame)[4], "object");  // the page interface, on the transport
  EXPECT_EQ((*frame)[5], "undefined");
  EXPECT_EQ((*frame)[2], "undefined");
  EXPECT_EQ((*frame)[6], "undefined");
  EXPECT_EQ((*frame)[3], false);
  // A message that reaches the native side with a key that is not the
  // page's (posted from the bridge's world itself) is refused there.
  auto guessed = run_in_page(view, R"JS(
    return JSON.parse(await window.webkit.messageHandlers.quorlin.postMessage({key: "guess",
        cmd: "is_tray_popover_visible", origin: location.origin, args: "{}"}));)JS",
                             std::chrono::seconds(60), platform::gtk::kBridgeWorld);
  EXPECT_EQ(guessed, (nlohmann::json{{"ok", false}, {"error", "Command is_tray_popover_visible not allowed by ACL"}}));

  // A foreign page in a trusted window gets no transport and no handler,
  // and a message posted for it (even naming the application's origin) is
  // refused.
  WebKitWebView* foreign = open_foreign("main");
  auto result = run_in_page(foreign, R"JS(
    return [typeof window.__QUORLIN_IPC__.invoke, typeof window.webkit];)JS");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[0], "undefined");  // only the page's own stand-in object is there
  EXPECT_EQ((*result)[1], "undefined");
  auto posted = run_in_page(foreign, R"JS(
    return JSON.parse(await window.webkit.messageHandlers.quorlin.postMessage(
        {key: "", cmd: "is_tray_popover_visible", origin: "quorlin-app://localhost", args: "{}"}));)JS",
                            std::chrono::seconds(60), platform::gtk::kBridgeWorld);
  EXPECT_EQ(posted, (nlohmann::json{{"ok", false}, {"error", "Command is_tray_popover_visible not allowed by ACL"}}));
}

TEST_F(GtkBridgeTest, EventsReachOwnPagesOnlyNeverAnExternalPopup) {
  WebKitWebView* popup = open_foreign("external-popup-1");
  WebKitWebView* own = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  ASSERT_TRUE(run_in_page(own, "window.__got = []; window.__QUORLIN_IPC__.subscribe((e, p) => __got.push([e, p]));"));
  ASSERT_TRUE(shared->app.emit("test://ping", platform::OrderedJson{{"n", 1}}));
  ASSERT_TRUE(shared->app.emit_to("external-popup-1", "test://direct", 2));
  nlohmann::json got;
  ASSERT_TRUE(pump_until([&] {
    got = run_in_page(own, "return __got;").value_or(nullptr);
    return got.is_array() && !got.empty();
  }));
  EXPECT_EQ(got, nlohmann::json::parse(R"([["test://ping", {"n": 1}]])"));
  EXPECT_EQ(run_in_page(popup, "return __got;"), nlohmann::json::array());
  (void)windows().destroy("external-popup-1");
}

TEST_F(GtkBridgeTest, PagesOpenNoWindowsOfTheirOwn) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto before = windows().labels();
  GList* toplevels = gtk_window_list_toplevels();
  guint count = g_list_length(toplevels);
  g_list_free(toplevels);
  auto opened = run_in_page(view, R"JS(
    const w = window.open("/fixture/page.html", "_blank");
    const a = document.createElement("a");
    a.href = "https://example.org/"; a.target = "_blank"; document.body.appendChild(a); a.click();
    return w === null;)JS");
  EXPECT_EQ(opened, true);
  // A round trip through the page lets any window request reach us.
  ASSERT_TRUE(run_in_page(view, "return await window.__QUORLIN_IPC__.invoke('is_tray_popover_visible', {});"));
  toplevels = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(toplevels), count);
  g_list_free(toplevels);
  EXPECT_EQ(windows().labels(), before);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "quorlin-app://localhost/fixture/page.html");
}

TEST_F(GtkBridgeTest, MenuAcceleratorReachesTheApplication) {
  open("main", platform::WebviewUrl::app("/fixture/page.html"));
  platform::Menu menu;
  menu.id = "test";
  platform::MenuItem item;
  item.id = "test-item";
  item.text = "Test &Item";
  item.accelerator = "CmdOrCtrl+Shift+Y";
  platform::MenuItem sub;
  sub.kind = platform::MenuItem::Kind::Submenu;
  sub.text = "&Test";
  sub.children = {item};
  menu.items = {sub};
  ASSERT_TRUE(windows().set_menu("main", menu));
  GtkWindow* window = windows().gtk_window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  shared->menu_events.clear();
  auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  gdk_display_flush(gdk_display_get_default());
  ASSERT_EQ(std::system(fmt::format("xdotool windowfocus --sync {0} key --window {0} --clearmodifiers ctrl+shift+y", xid).c_str()), 0);
  ASSERT_TRUE(pump_until([&] { return !shared->menu_events.empty(); }));
  EXPECT_EQ(shared->menu_events, std::vector<std::string>{"test-item"});
  EXPECT_EQ(windows().menu("main").value()->id, "test");

  // A pop-up menu at a point, chosen from the keyboard.
  platform::Menu popup;
  popup.id = "popup";
  platform::MenuItem first;
  first.id = "popup-item";
  first.text = "First";
  popup.items = {first};
  shared->menu_events.clear();
  ASSERT_TRUE(windows().popup_menu("main", popup, platform::LogicalPosition{20, 20}));
  gdk_display_flush(gdk_display_get_default());
  ASSERT_EQ(std::system("xdotool key Down Return"), 0);
  ASSERT_TRUE(pump_until([&] { return !shared->menu_events.empty(); }));
  EXPECT_EQ(shared->menu_events, std::vector<std::string>{"popup-item"});
  EXPECT_TRUE(windows().set_menu_bar_visible("main", false));
}

TEST_F(GtkBridgeTest, GeometryEventsAndPreventableClose) {
  open("main", platform::WebviewUrl::app("/fixture/page.html"));
  GtkWindow* window = windows().gtk_window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  shared->window_events.clear();
  ASSERT_TRUE(windows().set_position("main", platform::LogicalPosition{100, 120}));
  ASSERT_TRUE(windows().set_size("main", platform::LogicalSize{500, 400}));
  auto seen = [](platform::WindowEvent::Kind kind, auto check) {
    for (const auto& e : shared->window_events) {
      if (e.kind == kind && check(e)) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until([&] {
    return seen(platform::WindowEvent::Kind::Moved,
                [](const auto& e) { return e.position == platform::PhysicalPosition{100, 120}; }) &&
           seen(platform::WindowEvent::Kind::Resized,
                [](const auto& e) { return e.size == platform::PhysicalSize{500, 400}; });
  }));
  EXPECT_EQ(windows().inner_size("main").value(), (platform::PhysicalSize{500, 400}));
  EXPECT_EQ(windows().inner_position("main").value(), (platform::PhysicalPosition{100, 120}));
  auto monitors = windows().monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors.value().empty());
  EXPECT_GT(monitors.value()[0].size.width, 0u);

  shared->prevent_close = true;
  ASSERT_TRUE(windows().close("main"));
  EXPECT_TRUE(windows().exists("main"));
  shared->prevent_close = false;
  ASSERT_TRUE(windows().close("main"));
  EXPECT_FALSE(windows().exists("main"));
  // The window goes once its page has been unloaded (what its document
  // still sent is reported handed over after that).
  EXPECT_TRUE(pump_until([&] { return seen(platform::WindowEvent::Kind::Destroyed, [](const auto&) { return true; }); }));
}

// Positions at the limits of their types reach the window system inside
// what it can carry: no overflow on the way (the sanitizer build ends on
// one) and the window keeps answering.
TEST_F(GtkBridgeTest, ExtremePositionsStayInsideWhatTheWindowSystemCarries) {
  open("main", platform::WebviewUrl::app("/fixture/page.html"));
  GtkWindow* window = windows().gtk_window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const std::vector<platform::Position> positions = {
      platform::PhysicalPosition{kMax, kMax}, platform::PhysicalPosition{kMin, kMin},
      platform::LogicalPosition{1e300, -1e300}, platform::LogicalPosition{std::nan(""), 0}};
  for (const auto& p : positions) ASSERT_TRUE(windows().set_position("main", p));
  ASSERT_TRUE(pump_until([&] { return windows().inner_position("main").value() == platform::PhysicalPosition{0, 0}; }));
  EXPECT_TRUE(windows().outer_position("main"));
  EXPECT_TRUE(windows().outer_size("main"));
  EXPECT_TRUE(windows().inner_size("main"));
}

TEST_F(GtkBridgeTest, MessageDialogAnswersOffTheMainThread) {
  auto dialogs = shared->app.try_state<platform::Dialogs>();
  ASSERT_TRUE(dialogs);
  std::atomic<int> answer{-1};
  std::atomic<bool> on_main{true};
  platform::MessageDialog dialog{"Software Update", "Install the update now?", platform::DialogKind::kWarning,
                                 "Install", "Later"};
  dialogs->show_message(dialog, [&](bool accepted) {
    on_main = shared->platform->loop().is_main_thread();
    answer = accepted ? 1 : 0;
  });
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
          std::string(gtk_window_get_title(GTK_WINDOW(w))) == "Software Update") {
        shown = w;
      }
    }
    g_list_free(toplevels);
    return shown != nullptr;
  }));
  gchar* text = nullptr;
  g_object_get(shown, "text", &text, nullptr);
  EXPECT_STREQ(text, "Install the update now?");
  g_free(text);
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Install");
  gtk_button_clicked(GTK_BUTTON(accept));
  ASSERT_TRUE(pump_until([&] { return answer != -1; }));
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(on_main);
}

TEST_F(GtkBridgeTest, GlobalShortcutFiresWithShiftLetter) {
  platform::gtk::KeybinderShortcuts shortcuts;
  int pressed = 0;
  ASSERT_TRUE(shortcuts.bind("CmdOrCtrl+Shift+K", [&] { ++pressed; }));
  EXPECT_FALSE(shortcuts.bind("CmdOrCtrl+Shift+K", [] {}));
  EXPECT_FALSE(shortcuts.bind("CmdOrCtrl+Nonsense+K", [] {}));
  gdk_display_flush(gdk_display_get_default());
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+shift+k"), 0);
  ASSERT_TRUE(pump_until([&] { return pressed == 1; }));
  ASSERT_TRUE(shortcuts.unbind("CmdOrCtrl+Shift+K"));
  EXPECT_FALSE(shortcuts.is_bound("CmdOrCtrl+Shift+K"));
}

TEST_F(GtkBridgeTest, QuickCaptureShortcutReachesTheMainPage) {
  // The application registers its shortcut as the setup step does.
  WebKitWebView* own = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  ASSERT_TRUE(run_in_page(own, "window.__got = []; window.__QUORLIN_IPC__.subscribe((e, p) => __got.push([e, p]));"));
  desktop::register_quick_capture_shortcut(shared->app);
  auto shortcuts = shared->app.try_state<platform::GlobalShortcuts>();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->is_registered(desktop::quick_capture_shortcut()));
  gdk_display_flush(gdk_display_get_default());
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+shift+k"), 0);
  // The main window comes forward first, then the event arrives.
  const nlohmann::json event = nlohmann::json::parse(R"(["quick-capture", null])");
  ASSERT_TRUE(pump_until([&] {
    auto got = run_in_page(own, "return __got;").value_or(nullptr);
    return got.is_array() && std::find(got.begin(), got.end(), event) != got.end();
  }));
}

// The chooser's own dialog (no desktop portal runs here).
GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Waits for the shown file chooser, selects `file` in it, waits until the
// chooser reports the selection, and answers the dialog with `response`.
void select_and_answer(const std::filesystem::path& file, int response) {
  GtkFileChooser* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_chooser()) != nullptr; }));
  ASSERT_TRUE(gtk_file_chooser_select_filename(dialog, file.c_str()));
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(dialog);
    bool selected = name && file == name;
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), response);
}

TEST_F(GtkBridgeTest, FileChooserReadsTheSelectionOnlyOnAccept) {
  test_support::TempDir folder{"quorlin-pick"};
  const auto file = folder.path() / "notes.pdf";
  { std::ofstream(file) << "x"; }
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    std::optional<std::vector<std::filesystem::path>> chosen;
    platform::gtk::choose_files({"Attach files", true, {{"Documents", {"pdf"}}}, nullptr},
                                [&](std::vector<std::filesystem::path> files) { chosen = std::move(files); });
    ASSERT_NO_FATAL_FAILURE(select_and_answer(file, response));
    ASSERT_TRUE(pump_until([&] { return chosen.has_value(); }));
    if (response == GTK_RESPONSE_CANCEL) {
      EXPECT_TRUE(chosen->empty());
    } else {
      EXPECT_EQ(*chosen, std::vector<std::filesystem::path>{file});
    }
  }
}

TEST_F(GtkBridgeTest, FileChooserSavesAndPicksFoldersInTheirOwnModes) {
  test_support::TempDir folder{"quorlin-save"};
  using Action = platform::gtk::FileChooserRequest::Action;
  struct Case {
    Action action;
    std::string start;
    GtkFileChooserAction shown;
    std::filesystem::path answer;
  };
  for (const auto& c : {Case{Action::kSave, (folder.path() / "report.txt").string(), GTK_FILE_CHOOSER_ACTION_SAVE,
                             folder.path() / "report.txt"},
                        Case{Action::kSelectFolder, folder.path().string(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                             folder.path()}}) {
    std::optional<std::vector<std::filesystem::path>> chosen;
    platform::gtk::FileChooserRequest request{"Export", false, {}, nullptr, c.action, c.start};
    platform::gtk::choose_files(request, [&](std::vector<std::filesystem::path> files) { chosen = std::move(files); });
    GtkFileChooser* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = shown_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), c.shown);
    if (c.action == Action::kSave) {
      gchar* name = gtk_file_chooser_get_current_name(dialog);
      EXPECT_STREQ(name, "report.txt");
      g_free(name);
    } else {
      ASSERT_TRUE(gtk_file_chooser_select_filename(dialog, c.start.c_str()));
    }
    ASSERT_TRUE(pump_until([&] {
      gchar* name = gtk_file_chooser_get_filename(dialog);
      bool ready = name && c.answer == name;
      g_free(name);
      return ready;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, std::vector<std::filesystem::path>{c.answer});
  }
}

TEST_F(GtkBridgeTest, FilePickerAnswersOffTheMainThreadWithTheAcceptedFilesOnly) {
  auto picker = shared->app.try_state<platform::FilePicker>();
  ASSERT_TRUE(picker);
  test_support::TempDir folder{"quorlin-pick"};
  const auto file = folder.path() / "notes.txt";
  { std::ofstream(file) << "x"; }
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    std::atomic<bool> answered{false};
    std::atomic<bool> on_main{true};
    std::optional<std::vector<platform::PickedEntry>> answer;
    picker->pick_files({"Attach files", std::nullopt, true},
                       [&](std::optional<std::vector<platform::PickedEntry>> entries) {
                         on_main = shared->platform->loop().is_main_thread();
                         answer = std::move(entries);
                         answered = true;
                       });
    ASSERT_NO_FATAL_FAILURE(select_and_answer(file, response));
    ASSERT_TRUE(pump_until([&] { return answered.load(); }));
    EXPECT_FALSE(on_main);
    if (response == GTK_RESPONSE_CANCEL) {
      EXPECT_FALSE(answer.has_value());
    } else {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, std::vector<platform::PickedEntry>{platform::PickedEntry::path(file.string())});
    }
  }
}

TEST_F(GtkBridgeTest, AFilePickerWithoutFiltersOffersAllFilesNamesWithoutADotIncluded) {
  auto picker = shared->app.try_state<platform::FilePicker>();
  ASSERT_TRUE(picker);
  struct Case {
    std::vector<platform::FileFilter> filters;
    std::vector<std::string> offered;
    bool shows_readme;  // a file without an extension
  };
  const Case cases[] = {
      {{}, {"All Files"}, true},
      {{{"Images", {"png"}}}, {"Images"}, false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> answered{false};
    platform::FilePickRequest request{"Attach files", std::nullopt, true};
    request.filters = c.filters;
    picker->pick_files(request, [&](std::optional<std::vector<platform::PickedEntry>>) { answered = true; });
    GtkFileChooser* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = shown_chooser()) != nullptr; }));
    std::vector<std::string> offered;
    bool shows_readme = false;
    GSList* filters = gtk_file_chooser_list_filters(dialog);
    for (GSList* l = filters; l; l = l->next) {
      auto* filter = GTK_FILE_FILTER(l->data);
      offered.emplace_back(gtk_file_filter_get_name(filter));
      GtkFileFilterInfo info{};
      info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
      info.filename = "/tmp/README";
      info.display_name = "README";
      shows_readme = shows_readme || gtk_file_filter_filter(filter, &info);
    }
    g_slist_free(filters);
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(shows_readme, c.shows_readme);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  }
}

TEST_F(GtkBridgeTest, TrayIconInAnXEmbedTrayReportsClicksWithItsRectangle) {
  if (platform::GtkTray::watcher_present()) GTEST_SKIP() << "a StatusNotifierWatcher runs: the tray is an indicator";
  auto tray = shared->app.try_state<platform::Tray>();
  ASSERT_TRUE(tray);
  // trayer stands in for the desktop's XEmbed tray.
  pid_t tray_host = ::fork();
  if (tray_host == 0) {
    ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "false", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ASSERT_GT(tray_host, 0);
  std::vector<platform::TrayIconEvent> events;
  platform::TrayIconSpec spec;
  auto decoded = png::decode(*assets::icon_assets().get("/32x32.png"));
  ASSERT_TRUE(decoded);
  spec.icon = {decoded->width, decoded->height, decoded->rgba};
  spec.tooltip = "Quorlin";
  spec.on_event = [&](const platform::TrayIconEvent& e) { events.push_back(e); };
  auto icon = tray->create(spec);
  ASSERT_TRUE(icon);
  // The status icon's own window: the click lands inside the icon wherever
  // the tray has put it.
  unsigned long icon_window = 0;
  bool embedded = pump_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      // The status icon's plug (GtkTrayIcon), mapped once the tray embeds it.
      gboolean in_tray = FALSE;
      if (std::string(G_OBJECT_TYPE_NAME(w)) == "GtkTrayIcon") g_object_get(w, "embedded", &in_tray, nullptr);
      if (in_tray && gtk_widget_get_mapped(w) && gtk_widget_get_allocated_width(w) > 1) {  // laid out
        icon_window = gdk_x11_window_get_xid(gtk_widget_get_window(w));
      }
    }
    g_list_free(toplevels);
    return icon_window != 0;
  });
  if (embedded) {
    gdk_display_flush(gdk_display_get_default());
    EXPECT_EQ(std::system(fmt::format("xdotool mousemove --window {} 4 4 click 1", icon_window).c_str()), 0);
    EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }));
    if (events.size() >= 2) {
      EXPECT_EQ(events[0].state, platform::MouseButtonState::Down);
      const auto& e = events[1];
      EXPECT_EQ(e.kind, platform::TrayIconEvent::Kind::Click);
      EXPECT_EQ(e.button, platform::MouseButton::Left);
      EXPECT_EQ(e.state, platform::MouseButtonState::Up);
      EXPECT_EQ(e.id, icon.value()->id());
      // The pointer lies inside the rectangle reported with the event.
      EXPECT_GT(e.rect.width, 1);
      EXPECT_GE(e.x, e.rect.x);
      EXPECT_GE(e.y, e.rect.y);
      EXPECT_LT(e.x, e.rect.x + e.rect.width);
      EXPECT_LT(e.y, e.rect.y + e.rect.height);
    }
  }
  icon.value().reset();
  ::kill(tray_host, SIGTERM);
  ::waitpid(tray_host, nullptr, 0);
  ASSERT_TRUE(embedded) << "the icon never entered the tray";
}

TEST_F(GtkBridgeTest, WebViewDataLiesUnderTheFileSystemScopesDenyEntry) {
  auto scope = shared->app.try_state<manifest::FileSystemScope>();
  ASSERT_TRUE(scope);
  const auto& dirs = shared->app.dirs();
  EXPECT_FALSE(scope->is_allowed((platform::GtkPlatform::web_data_dir(dirs) / "storage" / "x.db").string()));
  EXPECT_FALSE(scope->is_allowed((platform::GtkPlatform::web_cache_dir(dirs) / "x").string()));
  EXPECT_TRUE(scope->is_allowed((dirs.local_data / "other.json").string()));
}

TEST_F(GtkBridgeTest, AWindowShowsItsOwnMenuElseTheApplicationsAndItsBarHides) {
  open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto window = *shared->app.get_window("main");
  platform::Menu app_menu;
  app_menu.id = "app";
  platform::MenuItem item;
  item.id = "app-item";
  item.text = "Item";
  platform::MenuItem sub;
  sub.kind = platform::MenuItem::Kind::Submenu;
  sub.text = "File";
  sub.children = {item};
  app_menu.items = {sub};
  platform::Menu own = app_menu;
  own.id = "own";
  ASSERT_TRUE(windows().set_menu("main", std::nullopt));
  ASSERT_TRUE(windows().set_app_menu(app_menu));
  auto shown = windows().menu("main");
  ASSERT_TRUE(shown && shown.value());
  EXPECT_EQ(shown.value()->id, "app");
  ASSERT_TRUE(windows().set_menu("main", own));
  EXPECT_EQ(windows().menu("main").value()->id, "own");
  // Hidden and shown again, the bar keeps its menu.
  EXPECT_TRUE(desktop::set_windows_menu_bar_visible(window, false));
  EXPECT_TRUE(desktop::set_windows_menu_bar_visible(window, true));
  EXPECT_EQ(windows().menu("main").value()->id, "own");
  // Without any menu there is nothing to pop up, and no bar to change.
  ASSERT_TRUE(windows().set_menu("main", std::nullopt));
  ASSERT_TRUE(windows().set_app_menu(std::nullopt));
  auto st = desktop::open_windows_app_menu(window, 10, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Application menu unavailable");
  EXPECT_TRUE(desktop::set_windows_menu_bar_visible(window, false));
}

TEST_F(GtkBridgeTest, AContentFilterCompilesOnceAndLoadsWhileItsSourceIsUnchanged) {
  test_support::TempDir dir{"quorlin-filters"};
  const std::string a = R"([{"trigger": {"url-filter": "^https://a\\.invalid/"}, "action": {"type": "block"}}])";
  const std::string b = R"([{"trigger": {"url-filter": "^https://b\\.invalid/"}, "action": {"type": "block"}}])";
  struct Step {
    std::string source;
    bool compiled;
  };
  // A changed source replaces the stored filter: going back compiles again.
  for (const auto& step : {Step{a, true}, Step{a, false}, Step{b, true}, Step{b, false}, Step{a, true}}) {
    auto got = platform::gtk::load_or_compile_content_filter(dir.path(), "rules", step.source);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got.value().filter);
    EXPECT_EQ(got.value().compiled, step.compiled) << step.source;
    webkit_user_content_filter_unref(got.value().filter);
  }
  auto broken = platform::gtk::load_or_compile_content_filter(dir.path(), "rules", "[{");
  EXPECT_FALSE(broken);
}

TEST(SniIconPixels, AreArgb32InNetworkByteOrder) {
  struct Case {
    platform::RgbaIcon icon;
    std::vector<std::uint8_t> argb;
  };
  const Case cases[] = {
      {{2, 1, {10, 20, 30, 40, 50, 60, 70, 255}}, {40, 10, 20, 30, 255, 50, 60, 70}},
      {{1, 1, {1, 2, 3, 0}}, {0, 1, 2, 3}},
      // Pixels that do not fill the stated size make no image at all.
      {{2, 2, {1, 2, 3, 4}}, {}},
      {{0, 0, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::gtk::argb32_network_order(c.icon), c.argb);
}

// A call to an object of this very process, answered while the test pumps
// the main context; null on an error, whose D-Bus name goes to `error_name`.
GVariant* call_self(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
                    GVariant* args, std::string* error_name = nullptr) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } outcome;
  g_dbus_connection_call(
      bus, g_dbus_connection_get_unique_name(bus), path.c_str(), interface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          gchar* name = g_dbus_error_get_remote_error(error);
          out->error = name ? name : error->message;
          g_free(name);
          g_error_free(error);
        }
        out->done = true;
      },
      &outcome);
  pump_until([&] { return outcome.done; });
  if (error_name) *error_name = outcome.error;
  return outcome.reply;
}

TEST_F(GtkBridgeTest, APanelsCallsOnTheTrayItemAreReleasedClicksAroundItsPoint) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus";
  auto tray = shared->app.try_state<platform::Tray>();
  ASSERT_TRUE(tray);
  std::vector<platform::TrayIconEvent> events;
  platform::TrayIconSpec spec;
  spec.icon = {1, 1, {0, 0, 0, 255}};
  spec.on_event = [&](const platform::TrayIconEvent& e) { events.push_back(e); };
  auto icon = tray->create(spec);
  ASSERT_TRUE(icon);
  const std::string path = "/StatusNotifierItem/" + icon.value()->id();
  struct Case {
    const char* method;
    platform::MouseButton button;
  };
  for (const auto& c : {Case{"Activate", platform::MouseButton::Left},
                        Case{"SecondaryActivate", platform::MouseButton::Middle},
                        Case{"ContextMenu", platform::MouseButton::Right}}) {
    events.clear();
    GVariant* reply = call_self(bus, path, "org.kde.StatusNotifierItem", c.method, g_variant_new("(ii)", 300, 12));
    ASSERT_TRUE(reply) << c.method;
    g_variant_unref(reply);
    ASSERT_TRUE(pump_until([&] { return !events.empty(); })) << c.method;
    ASSERT_EQ(events.size(), 1u) << c.method;
    const auto& e = events[0];
    EXPECT_EQ(e.kind, platform::TrayIconEvent::Kind::Click) << c.method;
    EXPECT_EQ(e.button, c.button) << c.method;
    EXPECT_EQ(e.state, platform::MouseButtonState::Up) << c.method;
    EXPECT_EQ(e.id, icon.value()->id());
    EXPECT_EQ(std::make_pair(e.x, e.y), std::make_pair(300.0, 12.0));
    EXPECT_EQ(std::vector<double>({e.rect.x, e.rect.y, e.rect.width, e.rect.height}),
              std::vector<double>({288, 0, 24, 24}));
  }
  // Scrolling over the icon is answered and means nothing.
  events.clear();
  GVariant* reply = call_self(bus, path, "org.kde.StatusNotifierItem", "Scroll", g_variant_new("(is)", 1, "vertical"));
  ASSERT_TRUE(reply);
  g_variant_unref(reply);
  EXPECT_TRUE(events.empty());
  // A removed icon tells the panels it is passive before it goes (a watcher
  // keeps an item registered by path while the process lives).
  std::string status;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.kde.StatusNotifierItem", "NewStatus", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
        const gchar* value = nullptr;
        g_variant_get(parameters, "(&s)", &value);
        *static_cast<std::string*>(data) = value;
      },
      &status, nullptr);
  icon.value().reset();
  EXPECT_TRUE(pump_until([&] { return !status.empty(); }));
  EXPECT_EQ(status, "Passive");
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
}

// Panels read every property of the item and count an error for each one
// that does not answer: all of them answer, with a menu and without, but an
// item without a menu has no `Menu` (a panel that finds a path there opens
// that menu on a right click instead of telling the item).
TEST_F(GtkBridgeTest, EveryPropertyOfTheTrayItemAnswers) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus";
  auto tray = shared->app.try_state<platform::Tray>();
  ASSERT_TRUE(tray);
  for (const bool with_menu : {false, true}) {
    SCOPED_TRACE(with_menu ? "with a menu" : "without a menu");
    platform::TrayIconSpec spec;
    spec.icon = {1, 1, {0, 0, 0, 255}};
    spec.tooltip = "Quorlin";
    if (with_menu) {
      platform::MenuItem open;
      open.id = "tray-open";
      open.text = "Open";
      spec.menu = platform::Menu{"tray", {open}};
    }
    auto icon = tray->create(spec);
    ASSERT_TRUE(icon);
    const std::string path = "/StatusNotifierItem/" + icon.value()->id();
    struct Case {
      const char* name;
      const char* type;   // null: the item has no such property
      std::string value;  // as printed; empty: any value of the type
    };
    const Case cases[] = {
        {"Category", "s", "'ApplicationStatus'"},
        {"Id", "s", ""},
        {"Title", "s", "'Quorlin'"},
        {"Status", "s", "'Active'"},
        {"WindowId", "i", "0"},
        {"IconName", "s", "''"},
        {"IconThemePath", "s", "''"},
        {"IconPixmap", "a(iiay)", ""},
        {"OverlayIconName", "s", "''"},
        {"OverlayIconPixmap", "a(iiay)", "[]"},
        {"AttentionIconName", "s", "''"},
        {"AttentionIconPixmap", "a(iiay)", "[]"},
        {"AttentionMovieName", "s", "''"},
        {"ToolTip", "(sa(iiay)ss)", "('', [], 'Quorlin', '')"},
        {"ItemIsMenu", "b", "false"},
        {"Menu", with_menu ? "o" : nullptr, with_menu ? "'" + path + "/Menu'" : ""},
        {"XAyatanaLabel", "s", "''"},
        {"XAyatanaLabelGuide", "s", "''"},
    };
    GVariant* all = call_self(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_TRUE(all);
    GVariant* dict = g_variant_get_child_value(all, 0);
    EXPECT_EQ(g_variant_n_children(dict), std::size(cases) - (with_menu ? 0 : 1));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string error;
      GVariant* reply = call_self(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", c.name), &error);
      if (!c.type) {
        EXPECT_FALSE(reply);
        EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
        GVariant* listed = g_variant_lookup_value(dict, c.name, nullptr);
        EXPECT_FALSE(listed) << "GetAll lists it";
        if (listed) g_variant_unref(listed);
        if (reply) g_variant_unref(reply);
        continue;
      }
      ASSERT_TRUE(reply) << error;
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      EXPECT_STREQ(g_variant_get_type_string(value), c.type);
      gchar* printed = g_variant_print(value, FALSE);
      if (!c.value.empty()) {
        EXPECT_EQ(printed, c.value);
      }
      GVariant* listed = g_variant_lookup_value(dict, c.name, nullptr);
      EXPECT_TRUE(listed && g_variant_equal(listed, value)) << "GetAll differs";
      if (listed) g_variant_unref(listed);
      g_free(printed);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_variant_unref(dict);
    g_variant_unref(all);
    icon.value().reset();
  }
  g_object_unref(bus);
}

TEST_F(GtkBridgeTest, ATrayMenuIsServedAsADbusMenuThatReportsChosenItems) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus";
  auto tray = shared->app.try_state<platform::Tray>();
  ASSERT_TRUE(tray);
  platform::TrayIconSpec spec;
  spec.icon = {1, 1, {0, 0, 0, 255}};
  spec.tooltip = "Quorlin";
  platform::MenuItem open;
  open.id = "tray-open";
  open.text = "&Open";
  platform::MenuItem pin;
  pin.kind = platform::MenuItem::Kind::Check;
  pin.id = "tray-pin";
  pin.text = "Pin";
  pin.checked = true;
  platform::MenuItem separator;
  separator.kind = platform::MenuItem::Kind::Separator;
  spec.menu = platform::Menu{"tray", {open, separator, pin}};
  auto icon = tray->create(spec);
  ASSERT_TRUE(icon);
  const std::string item_path = "/StatusNotifierItem/" + icon.value()->id();

  GVariant* menu = call_self(bus, item_path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_TRUE(menu);
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu);

  // The layout: the three items in order, with their kinds and states.
  GVariant* layout = nullptr;
  ASSERT_TRUE(pump_until([&] {
    return (layout = call_self(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)))) != nullptr;
  }));
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 3u);
  std::vector<gint32> ids;
  std::vector<std::string> seen;
  for (gsize i = 0; i < 3; ++i) {
    GVariant* boxed_child = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed_child);
    g_variant_unref(boxed_child);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    ids.push_back(id);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gint32 toggle = -1;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "toggle-state", "i", &toggle);
    seen.push_back(fmt::format("{}|{}|{}", label ? label : "", type ? type : "", toggle));
    g_variant_unref(props);
    g_variant_unref(child);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"_Open||-1", "|separator|-1", "Pin||1"}));
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  // Choosing "Open" on the panel reports the item's id.
  shared->menu_events.clear();
  GVariant* done = call_self(bus, menu_path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", ids[0], "clicked", g_variant_new_int32(0), 0u));
  ASSERT_TRUE(done);
  g_variant_unref(done);
  EXPECT_TRUE(pump_until([&] { return !shared->menu_events.empty(); }));
  EXPECT_EQ(shared->menu_events, std::vector<std::string>{"tray-open"});
  icon.value().reset();
  g_object_unref(bus);
}

// A page's writes in the real window: a 32 MiB write sent as the page's
// scripts send it is written exact, and a draft written in `pagehide` while
// the page's own large read runs is on disk for the next document.
TEST_F(GtkBridgeTest, APagesWritesReachTheDiskAlsoWhenItGoes) {
  const auto& dirs = shared->app.dirs();
  std::filesystem::create_directories(dirs.local_data);
  const std::filesystem::path written = dirs.local_data / "written.bin", draft = dirs.local_data / "draft.txt",
                              large = dirs.local_data / "large.bin";
  std::string expected(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::ofstream(large, std::ios::binary) << quorlin::test_support::noise(100 * 1024 * 1024);

  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto wrote = run_in_page(view, fmt::format(R"JS(
    const bytes = new Uint8Array(32 * 1024 * 1024);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = Number((BigInt(i) * 2654435761n) >> 24n) & 255;
    try {{
      await window.__QUORLIN__.fs.writeFile({}, bytes);
      return {{version: await window.__QUORLIN__.app.getVersion()}};
    }} catch (e) {{
      return {{error: String(e)}};
    }})JS", nlohmann::json(written.string()).dump()),
                           std::chrono::seconds(120));
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(wrote->contains("version")) << wrote->dump();
  std::ifstream in(written, std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(on_disk == expected) << "the 32 MiB write was not written exact (" << on_disk.size() << " bytes)";

  (void)run_in_page(view, fmt::format(R"JS(
    window.__QUORLIN__.fs.readFile({}).catch(() => {{}});
    window.addEventListener("pagehide", () => {{ window.__QUORLIN__.fs.writeTextFile({}, "the draft"); }});
    setTimeout(() => location.reload(), 0);
    return null;)JS", nlohmann::json(large.string()).dump(), nlohmann::json(draft.string()).dump()));
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(draft) && std::filesystem::file_size(draft) == 9; },
                         std::chrono::seconds(60)))
      << "the draft written as the page went never reached the disk";
}

// Menu item texts are bounded, and a shown menu of items at the bound,
// set as the window's menu and popped up, leaves the page's next call
// answered.
TEST_F(GtkBridgeTest, MenusOfLongTextsLeaveThePageAnswered) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto got = run_in_page(view, R"JS(
    const q = window.__QUORLIN__, call = (c, a) => window.__QUORLIN_IPC__.invoke("plugin:menu|" + c, a);
    let refused = null;
    try { await call("new", {kind: "MenuItem", options: {text: "x".repeat(1 << 20)}}); } catch (e) { refused = e; }
    const [item] = await call("new", {kind: "MenuItem", options: {text: "y".repeat(4096)}});
    const [menu] = await call("new", {kind: "Menu", options: {items: new Array(64).fill(item)}});
    const [popup] = await call("new", {kind: "Menu", options: {items: new Array(16).fill(item)}});
    const timed = async (f) => {
      const start = performance.now();
      await f();
      await q.app.getVersion();
      return performance.now() - start;
    };
    const set = await timed(() => call("set_as_window_menu", {rid: menu}));
    const changed = await timed(() => call("set_text", {rid: item, text: "z".repeat(4096)}));
    const popped = await timed(() => call("popup", {rid: popup}));
    const changed_with_popup = await timed(() => call("set_text", {rid: item, text: "w".repeat(4096)}));
    // The most a shown menu may hold, of long items and of short ones.
    const [most] = await call("new", {kind: "Menu", options: {items: new Array(512).fill(item)}});
    const most_set = await timed(() => call("set_as_window_menu", {rid: most}));
    const most_popped = await timed(() => call("popup", {rid: most}));
    const most_changed = await timed(() => call("set_text", {rid: item, text: "v".repeat(4096)}));
    const [open_item] = await call("new", {kind: "MenuItem", options: {text: "Open"}});
    const [short_most] = await call("new", {kind: "Menu", options: {items: new Array(512).fill(open_item)}});
    const short_set = await timed(() => call("set_as_window_menu", {rid: short_most}));
    const short_popped = await timed(() => call("popup", {rid: short_most}));
    return {refused: refused, set: set, changed: changed, popped: popped, changed_with_popup: changed_with_popup,
            most: [most_set, most_popped, most_changed], short: [short_set, short_popped]};)JS");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["refused"], "a menu item's text may be at most 4096 bytes (1048576 given)") << got->dump();
  std::printf(
      "items of 4096 characters, the page's next call answered after: a window menu of 64 set %.0f ms, a text "
      "change %.0f ms, a popup of 16 %.0f ms, a text change with the popup open %.0f ms\n",
      (*got)["set"].get<double>(), (*got)["changed"].get<double>(), (*got)["popped"].get<double>(),
      (*got)["changed_with_popup"].get<double>());
  std::printf(
      "a menu of 512 such items: set as the window menu %.0f ms, popped up %.0f ms, a text change %.0f ms; of 512 "
      "items \"Open\": set %.0f ms, popped up %.0f ms\n",
      (*got)["most"][0].get<double>(), (*got)["most"][1].get<double>(), (*got)["most"][2].get<double>(),
      (*got)["short"][0].get<double>(), (*got)["short"][1].get<double>());
  (void)windows().destroy("main");  // and its popup with it
}


// Beside a shown window menu of 512 items, 512 changes sent at once (half
// to an item no shown menu holds, half to shown items) are all answered;
// the shown items' widgets change in place (the bar is not built again) and
// the other window keeps being answered.
TEST_F(GtkBridgeTest, ABurstOfMenuChangesTouchesOnlyTheItemsItChanges) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
  auto made = run_in_page(view, R"JS(
    const call = (c, a) => window.__QUORLIN_IPC__.invoke("plugin:menu|" + c, a);
    window.__items = [];
    for (let i = 0; i < 512; ++i) window.__items.push((await call("new", {kind: "MenuItem", options: {text: "Item " + i}}))[0]);
    window.__hidden = (await call("new", {kind: "MenuItem", options: {text: "Hidden"}}))[0];
    const [menu] = await call("new", {kind: "Menu", options: {items: window.__items}});
    await call("set_as_window_menu", {rid: menu});
    return window.__items.length;)JS");
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(*made, 512);
  ASSERT_TRUE(pump_until([&] {
    GtkWidget* bar = find_menu_bar(GTK_WIDGET(windows().gtk_window("main")));
    return bar != nullptr && item_label(bar, 511) == "Item 511";
  }));
  GtkWidget* bar = find_menu_bar(GTK_WIDGET(windows().gtk_window("main")));
  Watcher watcher(other);
  auto burst = run_in_page(view, R"JS(
    const call = (c, a) => window.__QUORLIN_IPC__.invoke("plugin:menu|" + c, a);
    const start = performance.now();
    const sent = [];
    for (let i = 0; i < 256; ++i) {
      sent.push(call("set_text", {rid: window.__hidden, text: "Hidden " + i}));
      sent.push(call("set_text", {rid: window.__items[i], text: "Changed " + i}));
    }
    const answers = await Promise.allSettled(sent);
    return {ms: performance.now() - start, ok: answers.filter((a) => a.status === "fulfilled").length};)JS",
                           std::chrono::seconds(120));
  const auto [longest, answered] = watcher.stop();
  ASSERT_TRUE(burst.has_value());
  EXPECT_EQ((*burst)["ok"], 512) << burst->dump();
  // The bar shows the burst's last texts from its next turn on.
  EXPECT_TRUE(pump_until([&] { return item_label(bar, 0) == "Changed 0" && item_label(bar, 255) == "Changed 255"; }));
  EXPECT_EQ(find_menu_bar(GTK_WIDGET(windows().gtk_window("main"))), bar) << "the menu bar was built again";
  EXPECT_EQ(item_label(bar, 256), "Item 256");
  // The honest use beside it: a new menu of another layout is shown.
  auto other_menu = run_in_page(view, R"JS(
    const call = (c, a) => window.__QUORLIN_IPC__.invoke("plugin:menu|" + c, a);
    const [menu] = await call("new", {kind: "Menu", options: {items: window.__items.slice(0, 3)}});
    await call("set_as_window_menu", {rid: menu});
    return true;)JS");
  ASSERT_TRUE(other_menu.has_value());
  EXPECT_TRUE(pump_until([&] {
    GtkWidget* now = find_menu_bar(GTK_WIDGET(windows().gtk_window("main")));
    return now != nullptr && now != bar && item_label(now, 0) == "Changed 0" && item_label(now, 3).empty();
  }));
  std::printf("512 menu changes beside a window menu of 512 items: all answered after %.0f ms; the other window "
              "waited at most %.0f ms (%zu answers)\n",
              (*burst)["ms"].get<double>(), longest, answered);
  (void)windows().destroy("main");
  (void)windows().destroy("main-watch");
}

// Oversized messages are refused at the bridge's front door, before they
// are copied into the UI process: a call with 128 MiB of arguments, and
// 128 MiB commands, arguments and bytes sent straight on the bridge's
// channel past the transport (refused in the web process by the bridge's
// isolated world, with the native side's texts); a 128 MiB command posted
// straight to the message handler with a wrong key cannot even be posted
// (the page's world has no handler). Nothing stays held of the pages'
// budget, and the honest calls beside them are answered. The last row is
// the native side's own check, which no page can reach any more: the same
// message posted from the bridge's world is measured, never converted, and
// its refusal repeats a short prefix; what the UI process grows by there is
// WebKit's own (it receives and rebuilds the posted value, about three
// times its size, before the bridge sees it).
TEST_F(GtkBridgeTest, OversizedMessagesAreRefusedBeforeTheyAreCopied) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
  const std::size_t held_before = platform::page_memory().in_use();
  (void)run_in_page(view, kStraightScript);
  (void)run_in_page(view, R"JS(window.__big = "x".repeat(128 * 1024 * 1024); return null;)JS");
  (void)run_in_page(view, R"JS(window.__big = "x".repeat(128 * 1024 * 1024); return null;)JS", std::chrono::seconds(60),
                    platform::gtk::kBridgeWorld);
  struct Row {
    const char* what;
    const char* script;
    std::string refusal;
    std::size_t most_growth;
    const char* world = nullptr;
  };
  const std::string prefix = std::string(64, 'x') + "\u2026";
  const Row rows[] = {
      {"128 MiB of arguments to app.getVersion",
       R"JS(try { await window.__QUORLIN_IPC__.invoke("plugin:app|version", {pad: window.__big}); return "answered"; }
            catch (e) { return String(e); })JS",
       "the arguments of plugin:app|version are larger than 67108864 bytes", std::size_t{64} << 20},
      {"a 128 MiB command",
       R"JS(try { await window.__QUORLIN_IPC__.invoke(window.__big, {}); return "answered"; }
            catch (e) { return String(e); })JS",
       "Command " + prefix + " not found", std::size_t{64} << 20},
      {"a 128 MiB command straight on the channel",
       R"JS(return await window.__straight(window.__big.length + " 2 -", window.__big + "{}");)JS",
       "Command " + prefix + " not found", std::size_t{64} << 20},
      {"128 MiB of arguments straight on the channel",
       R"JS(return await window.__straight("18 " + window.__big.length + " -", "plugin:app|version" + window.__big);)JS",
       "the arguments of plugin:app|version are larger than 67108864 bytes", std::size_t{64} << 20},
      {"128 MiB of bytes straight on the channel",
       R"JS(return await window.__straight("18 - " + window.__big.length, "plugin:app|version" + window.__big);)JS",
       "the byte body of plugin:app|version is larger than 67108864 bytes", std::size_t{64} << 20},
      {"lengths that do not add up straight on the channel",
       R"JS(return await window.__straight("18 2 -", "plugin:app|version" + window.__big);)JS",
       "the message could not be read", std::size_t{64} << 20},
      {"a 128 MiB command with a wrong key straight to the message handler",
       R"JS(try {
              await window.webkit.messageHandlers.quorlin.postMessage(
                  {key: "guess", cmd: window.__big, origin: location.origin, args: "{}"});
              return "posted";
            } catch (e) { return e instanceof TypeError ? "no handler" : String(e); })JS",
       "no handler", std::size_t{64} << 20},
      {"a 128 MiB command with a wrong key from the bridge's world",
       R"JS(const reply = JSON.parse(await window.webkit.messageHandlers.quorlin.postMessage(
                {key: "guess", cmd: window.__big, origin: location.origin, args: "{}"}));
            return reply.error;)JS",
       "Command " + prefix + " not allowed by ACL", std::size_t{512} << 20, platform::gtk::kBridgeWorld},
  };
  for (const Row& row : rows) {
    Watcher watcher(other);
    const std::size_t rss_before = status_bytes("VmRSS:");
    reset_peak();
    auto got = run_in_page(view, row.script, std::chrono::seconds(120), row.world);
    const std::size_t peak = status_bytes("VmHWM:");
    const std::size_t grown = peak - std::min(rss_before, peak);
    const auto [longest, answered] = watcher.stop();
    ASSERT_TRUE(got.has_value()) << row.what;
    EXPECT_EQ(*got, row.refusal) << row.what;
    if (kResidentSizeCounts) {
      EXPECT_LE(grown, row.most_growth) << row.what << ": the UI process grew " << (grown >> 20) << " MiB";
    }
    EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; })) << row.what;
    std::printf("%s refused: the UI process grew %zu MiB; the main thread's longest stall %.0f ms; the other window "
                "waited at most %.0f ms (%zu answers)\n",
                row.what, grown >> 20, watcher.stall_ms(), longest, answered);
  }
  // The honest calls beside them, through the transport and straight on
  // the channel.
  auto honest = run_in_page(view, R"JS(
    const out = {version: await window.__QUORLIN__.app.getVersion()};
    out.straight = await window.__straight("18 2 -", "plugin:app|version{}");
    try {
      await window.__QUORLIN_IPC__.invoke("plugin:event|emit", {event: "honest", payload: "y".repeat(1024 * 1024)});
      out.megabyte = "answered";
    } catch (e) { out.megabyte = String(e); }
    return out;)JS");
  ASSERT_TRUE(honest.has_value());
  EXPECT_TRUE((*honest)["version"].is_string()) << honest->dump();
  EXPECT_EQ((*honest)["straight"], nlohmann::json({{"value", (*honest)["version"]}}));
  EXPECT_EQ((*honest)["megabyte"], "answered");
  (void)windows().destroy("main");
  (void)windows().destroy("main-watch");
}

// A page's 64 MiB write is written exact, its bytes reaching native code as
// the body of a request to the application's own scheme (no text
// conversion on the main thread); 64 MiB + 1 is refused with its text; a
// request there without the page's key is refused; the UI process holds
// the bytes about once.
TEST_F(GtkBridgeTest, APagesLargeWriteStaysOffTheMainThread) {
  const auto& dirs = shared->app.dirs();
  std::filesystem::create_directories(dirs.local_data);
  const std::filesystem::path written = dirs.local_data / "large-write.bin";
  std::string expected(64 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 2654435761u) >> 24);
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
  auto prepared = run_in_page(view, R"JS(
    const bytes = new Uint8Array(64 * 1024 * 1024 + 1);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = Number((BigInt(i) * 2654435761n) >> 24n) & 255;
    window.__bytes = bytes;
    return bytes.length;)JS",
                              std::chrono::seconds(120));
  ASSERT_TRUE(prepared.has_value());
  const std::size_t held_before = platform::page_memory().in_use();
  Watcher watcher(other);
  const std::size_t rss_before = status_bytes("VmRSS:");
  reset_peak();
  const std::string path = nlohmann::json(written.string()).dump();
  auto wrote = run_in_page(view, fmt::format(R"JS(
    const fs = window.__QUORLIN__.fs;
    try {{ await fs.writeFile({}, window.__bytes.subarray(0, 64 * 1024 * 1024)); return "written"; }}
    catch (e) {{ return String(e); }})JS", path),
                           std::chrono::seconds(120));
  const std::size_t grown = status_bytes("VmHWM:") - std::min(rss_before, status_bytes("VmHWM:"));
  const auto [longest, answered] = watcher.stop();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, "written");
  {
    std::ifstream in(written, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(on_disk == expected) << "the 64 MiB write was not written exact (" << on_disk.size() << " bytes)";
  }
  // The bridge holds the bytes once (64 MiB); WebKit holds the request's
  // body while it is handed over (measured 155-195 MiB in all). The bound
  // leaves room for WebKit's part, far below the five copies a write used to
  // make (343-369 MiB).
  if (kResidentSizeCounts) {
    EXPECT_LE(grown, std::size_t{224} << 20) << "the UI process grew " << (grown >> 20) << " MiB";
  }
  auto refused = run_in_page(view, fmt::format(R"JS(
    const out = {{}};
    try {{ await window.__QUORLIN__.fs.writeFile({}, window.__bytes); out.over = "written"; }}
    catch (e) {{ out.over = String(e); }}
    const reply = await fetch("/__quorlin__/call", {{method: "POST", body: new Uint8Array(100000),
        headers: {{"X-Quorlin-Key": "guess", "X-Quorlin-Command": "plugin%3Afs%7Cwrite_file",
                   "X-Quorlin-Bytes-Length": "100000"}}}});
    out.guess = JSON.parse(await reply.text()).error;
    return out;)JS", path),
                             std::chrono::seconds(120));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["over"], "the byte body of plugin:fs|write_file is larger than 67108864 bytes");
  // A refusal repeats the command as it was meant, unescaped.
  EXPECT_EQ((*refused)["guess"], "Command plugin:fs|write_file not allowed by ACL");
  EXPECT_EQ(std::filesystem::file_size(written), expected.size());
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; }));
  std::printf("a page's 64 MiB write: the UI process grew %zu MiB; the other window waited at most %.0f ms (%zu "
              "answers)\n",
              grown >> 20, longest, answered);
  (void)windows().destroy("main");
  (void)windows().destroy("main-watch");
}

// The message shown in place of a page that kept ending its web process
// is readable in a transparent window (its own opaque background), and its
// "Try again" starts the count over: the next crash loads the page again.
TEST_F(GtkBridgeTest, TheCrashMessageCanBeReadAndTryAgainStartsTheCountOver) {
  platform::WindowSpec spec;
  spec.label = "crashing";
  spec.url = platform::WebviewUrl::app("/fixture/page.html");
  spec.transparent = true;
  spec.webview_transparent = true;
  ASSERT_TRUE(shared->app.build_window(spec));
  WebKitWebView* view = windows().web_view("crashing");
  wait_loaded(view);
  const std::string page = webkit_web_view_get_uri(view);
  // The view is told its web process crashed (as WebKit tells it), and the
  // recovery's load is awaited: the page again, or the message.
  auto crash = [&] {
    g_signal_emit_by_name(view, "web-process-terminated", WEBKIT_WEB_PROCESS_CRASHED);
    EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    auto got = run_in_page(view, "const h = document.querySelector('h1'); return h ? h.textContent : document.title;",
                           std::chrono::seconds(30));
    return got && got->is_string() ? got->get<std::string>() : std::string();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(crash(), "fixture") << i;
  ASSERT_EQ(crash(), "This window stopped working");
  auto colours = run_in_page(view, R"JS(
    const rgb = (e, p) => getComputedStyle(e).getPropertyValue(p).match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const html = document.documentElement, body = document.body;
    const ground = rgb(html, "background-color");
    return {opaque: ground.length === 3 || ground[3] === 1,
            heading: contrast(rgb(document.querySelector("h1"), "color"), ground.slice(0, 3)),
            text: contrast(rgb(document.querySelector("p"), "color"), ground.slice(0, 3))};)JS");
  ASSERT_TRUE(colours.has_value());
  EXPECT_TRUE((*colours)["opaque"].get<bool>()) << colours->dump();
  EXPECT_GE((*colours)["heading"].get<double>(), 7.0) << colours->dump();
  EXPECT_GE((*colours)["text"].get<double>(), 7.0) << colours->dump();
  // "Try again", as the user clicks it.
  (void)run_in_page(view, "document.querySelector('a').click(); return null;");
  ASSERT_TRUE(pump_until([&] { return webkit_web_view_get_uri(view) == page && !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(crash(), "fixture") << "after Try again a crash loads the page again";
  (void)windows().destroy("crashing");
}

// A view whose web process keeps ending loads its page again three times a
// minute, then shows the message; a crash a minute after the first counts
// afresh, and trying again starts the count over.
TEST(CrashRecovery, ReloadsThreeTimesAMinuteThenShowsTheMessage) {
  using Clock = platform::gtk::CrashRecovery::Clock;
  platform::gtk::CrashRecovery recovery;
  const Clock::time_point t0{};
  const std::pair<std::chrono::seconds, bool> steps[] = {
      {std::chrono::seconds(0), true},  {std::chrono::seconds(1), true},  {std::chrono::seconds(2), true},
      {std::chrono::seconds(3), false}, {std::chrono::seconds(62), true},
  };
  for (const auto& [at, reload] : steps) EXPECT_EQ(recovery.reload_after_crash(t0 + at), reload) << at.count();
  recovery.reset();
  EXPECT_TRUE(recovery.reload_after_crash(t0 + std::chrono::seconds(63)));
  const std::string html = platform::gtk::crash_message_html("quorlin-app://localhost/a?x=\"<b>\"&y");
  EXPECT_NE(html.find("href=\"quorlin-app://localhost/a?x=&quot;&lt;b&gt;&quot;&amp;y\""), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace quorlin
