// The real window under a window manager (openbox on a display of this
// program's own): what the window manager sets is what a window answers,
// and a label closed and opened again at once gives a window.
#include "gtk_bridge_fixture.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <future>

#include "support/database_rows.h"
#include "windowing/service.h"

namespace quorlin {
namespace {

class GtkWindowManagerTest : public GtkBridgeTest {
 protected:
  static void SetUpTestSuite() {
    // The window manager's display first: the fixture then opens it.
    if (!testing::TestDisplay::ensure_window_manager()) {
      shared = new Shared();
      return;
    }
    GtkBridgeTest::SetUpTestSuite();
  }

  // The window's X id, for wmctrl.
  std::string xid(const std::string& label) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(windows().gtk_window(label)));
    return gdk != nullptr ? fmt::format("{:#x}", gdk_x11_window_get_xid(gdk)) : std::string();
  }
  static std::optional<nlohmann::json> on_top(WebKitWebView* view) {
    return run_in_page(view, "return await window.__QUORLIN__.window.getCurrentWindow().isAlwaysOnTop();");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& w : shared->app.windows()) out.push_back(w.label());
    return out;
  }
  static std::size_t destroyed() {
    return static_cast<std::size_t>(
        std::count_if(shared->window_events.begin(), shared->window_events.end(),
                      [](const platform::WindowEvent& e) { return e.kind == platform::WindowEvent::Kind::Destroyed; }));
  }
};

// "Always on top" set by the window manager (wmctrl, as a user's window
// menu does) is what the page is answered, both ways; what the
// application asks for is answered beside it.
TEST_F(GtkWindowManagerTest, AWindowKeptAboveByTheWindowManagerAnswersSo) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  ASSERT_TRUE(pump_until(
      [&] { return !xid("main").empty() && gtk_widget_get_mapped(GTK_WIDGET(windows().gtk_window("main"))); }));
  const std::string id = xid("main");
  auto answers = [&](bool want) {
    return pump_until([&] {
      auto got = on_top(view);
      return got && *got == want;
    });
  };
  EXPECT_TRUE(answers(false));
  ASSERT_EQ(std::system(fmt::format("wmctrl -i -r {} -b add,above", id).c_str()), 0);
  EXPECT_TRUE(answers(true)) << "the window manager keeps the window above; the page was told otherwise";
  ASSERT_EQ(std::system(fmt::format("wmctrl -i -r {} -b remove,above", id).c_str()), 0);
  EXPECT_TRUE(answers(false));
  // The application's own ask is answered at once, and stays.
  ASSERT_TRUE(windows().set_always_on_top("main", true));
  auto asked = on_top(view);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, true);
  (void)windows().destroy("main");
}

// A workspace window closed and opened again at once (the opening from a
// worker thread, as the page's command runs) while its page writes drafts
// as it goes (1 MiB + 1 KiB, 8 MiB, then 16 B appended to the 8 MiB): the
// close takes the label out of the open windows at once, the reopening
// makes a new window while the old one goes on closing, the drafts are all
// on disk exact, the old window goes without a word more to the
// application, and the new one is there still 2 s later. Four rounds.
TEST_F(GtkWindowManagerTest, ALabelReopenedWhileItsWindowClosesGivesAWindow) {
  (void)open("main", platform::WebviewUrl::app("/fixture/page.html"));
  AppHandle app = shared->app;
  const std::string label = "workspace-w1";
  const auto dir = data_dir();
  auto reopen = [&] {
    auto opened = std::async(std::launch::async,
                             [app] { return windowing::open_workspace_window(app, "w1", "/fixture/page.html", "W"); });
    EXPECT_TRUE(pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto got = opened.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, label);
  };
  // The bytes of draft `seed` of `size`, as the page makes them.
  auto draft = [](std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 29 + static_cast<std::size_t>(seed)) >> 3);
    return out;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  reopen();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    WebKitWebView* web = nullptr;
    ASSERT_TRUE(pump_until([&] {
      web = windows().web_view(label);
      return web != nullptr && !webkit_web_view_is_loading(web);
    }));
    const auto base = dir / fmt::format("reopened-{}", round);
    auto prepared = run_in_page(web, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs, base = {0};
      const make = (size, seed) => {{
        const out = new Uint8Array(size);
        for (let i = 0; i < size; ++i) out[i] = ((i * 29 + seed) >>> 3) & 255;
        return out;
      }};
      const small = make({1}, 1), large = make({2}, 2), tail = make(16, 3);
      window.addEventListener("pagehide", () => {{
        fs.writeFile(base + ".small", small);
        fs.writeFile(base + ".large", large);
        fs.writeFile(base + ".large", tail, {{append: true}});
      }});
      return null;)JS", js(base), kMiB + 1024, 8 * kMiB),
                                std::chrono::seconds(120));
    ASSERT_TRUE(prepared.has_value());
    // The old window's web view, null once that window has gone.
    gpointer old_web = web;
    g_object_add_weak_pointer(G_OBJECT(web), &old_web);
    const std::size_t before = destroyed();
    auto window = app.get_window(label);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window->close());
    // Right after the close is answered, the window is no longer open.
    EXPECT_FALSE(windows().exists(label));
    const auto after_close = listed();
    EXPECT_EQ(std::count(after_close.begin(), after_close.end(), label), 0) << "get_all_windows lists a closed window";
    EXPECT_FALSE(app.get_window(label).has_value());
    reopen();
    EXPECT_TRUE(windows().exists(label));
    // The application was told of the old window's end once, before the
    // new window's events, and hears nothing more of it.
    EXPECT_EQ(destroyed(), before + 1);
    // Waited for by their sizes (a wait that reads them whole would keep
    // the loop from the pages' messages), then read once.
    const std::string small = draft(kMiB + 1024, 1), large = draft(8 * kMiB, 2) + draft(16, 3);
    auto size_of = [&](const char* suffix) {
      std::error_code error;
      const auto size = std::filesystem::file_size(base.string() + suffix, error);
      return error ? 0 : static_cast<std::size_t>(size);
    };
    EXPECT_TRUE(pump_until([&] { return size_of(".small") == small.size() && size_of(".large") == large.size(); },
                           std::chrono::seconds(120)))
        << "on disk: " << size_of(".small") << " and " << size_of(".large") << " bytes";
    EXPECT_TRUE(read_file(base.string() + ".small") == small);
    EXPECT_TRUE(read_file(base.string() + ".large") == large);
    EXPECT_TRUE(pump_until([&] { return old_web == nullptr; }, std::chrono::seconds(120)))
        << "the old window never went";
    if (old_web != nullptr) g_object_remove_weak_pointer(G_OBJECT(old_web), &old_web);
    (void)pump_until([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(destroyed(), before + 1);
    EXPECT_TRUE(windows().exists(label)) << "no window is left of the label reopened";
    EXPECT_TRUE(app.get_window(label).has_value());
    const auto now = listed();
    EXPECT_EQ(std::count(now.begin(), now.end(), label), 1);
  }
  (void)windows().destroy(label);
  (void)windows().destroy("main");
}

// A workspace window's page inserts a row with SQL in `pagehide` (a notes
// page saving its last edit) while its window is closed and opened again at
// once under its label: the application is told the old window was
// destroyed as the label is taken, and the page's statement comes after.
// It runs on the old page's connection, and the row is in the file, each of
// three rounds. Beside it, the new window's page loads the same database
// and writes on a connection of its own.
TEST_F(GtkWindowManagerTest, ALabelReopenedWhileItsPageInsertsInPagehideKeepsTheRow) {
  (void)open("main", platform::WebviewUrl::app("/fixture/page.html"));
  AppHandle app = shared->app;
  const std::string label = "workspace-w2";
  auto reopen = [&] {
    auto opened = std::async(std::launch::async,
                             [app] { return windowing::open_workspace_window(app, "w2", "/fixture/page.html", "W"); });
    EXPECT_TRUE(pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto got = opened.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, label);
  };
  const auto file = app.dirs().data / "notes.db";
  nlohmann::json rows = nlohmann::json::array();
  reopen();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    WebKitWebView* web = nullptr;
    ASSERT_TRUE(pump_until([&] {
      web = windows().web_view(label);
      return web != nullptr && !webkit_web_view_is_loading(web);
    }));
    // The new page writes on its own connection (the first makes the table).
    auto prepared = run_in_page(web, fmt::format(R"JS(
      const db = await window.__QUORLIN__.sql.load("sqlite:notes.db");
      await db.execute("CREATE TABLE IF NOT EXISTS t (n INTEGER)");
      await db.execute("INSERT INTO t VALUES ($1)", [{0}]);
      window.addEventListener("pagehide", () => {{ db.execute("INSERT INTO t VALUES ($1)", [{1}]); }});
      return null;)JS", 10 * round, 10 * round + 1));
    ASSERT_TRUE(prepared.has_value());
    rows.push_back(10 * round);
    rows.push_back(10 * round + 1);
    gpointer old_web = web;
    g_object_add_weak_pointer(G_OBJECT(web), &old_web);
    auto window = app.get_window(label);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window->close());
    reopen();
    EXPECT_TRUE(pump_until([&] { return old_web == nullptr; }, std::chrono::seconds(60))) << "the old window never went";
    if (old_web != nullptr) g_object_remove_weak_pointer(G_OBJECT(old_web), &old_web);
    EXPECT_TRUE(pump_until([&] { return test_support::rows_in_file(file) == rows; }, std::chrono::seconds(30)))
        << "in the file: " << test_support::rows_in_file(file).dump() << ", written: " << rows.dump();
  }
  (void)windows().destroy(label);
  (void)windows().destroy("main");
}

}  // namespace
}  // namespace quorlin
