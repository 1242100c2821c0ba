// A window closed as a user closes it (the window manager's close, openbox
// on a display of this program's own) or by its page's own close(): the
// drafts its page writes as it goes, in `pagehide`, `beforeunload` and
// `visibilitychange`, and the writes still on their way as it closes, are
// all on disk exact and in order.
#include "gtk_bridge_fixture.h"

#include "draft_bytes.h"

#include <cstdlib>
#include <future>

namespace quorlin {
namespace {

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

// The bytes of file `seed` of `size`, as the page makes them (see kDrafts).
std::string pattern(std::size_t size, int seed) { return testing::draft_bytes(size, seed); }

// Gives the page `__bytes(size, seed)`: the bytes pattern() makes.
constexpr const char* kDrafts = R"JS(
  window.__bytes = (size, seed) => {
    const out = new Uint8Array(size);
    for (let i = 0; i < size; ++i) out[i] = ((i * 31 + seed * 7) >>> 2) & 255;
    return out;
  };
  return null;)JS";

class GtkCloseTest : public GtkBridgeTest {
 protected:
  static long destroyed() {
    return std::count_if(shared->window_events.begin(), shared->window_events.end(),
                         [](const auto& e) { return e.kind == platform::WindowEvent::Kind::Destroyed; });
  }

  // Opens `label` on the fixture page, shown and mapped, with kDrafts.
  WebKitWebView* open_page(const std::string& label) {
    WebKitWebView* view = open(label, platform::WebviewUrl::app("/fixture/page.html"));
    GtkWindow* window = windows().gtk_window(label);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    EXPECT_TRUE(run_in_page(view, kDrafts).has_value());
    return view;
  }
  // Closes `label` by its page's own close(), or as a user does: asks the
  // window manager to close it, as its close button does.
  void close(WebKitWebView* view, const std::string& label, bool own_close) {
    if (own_close) {
      (void)run_in_page(view, "window.__QUORLIN__.window.getCurrentWindow().close(); return null;");
    } else {
      close_as_user(label);
    }
  }
  // Waits until files `base.0`, `base.1`, ... hold pattern(sizes[i], i) and
  // `base.log` the appends' patterns (seeds 100, 101, ...) one after the
  // other; says what is on disk when they do not.
  void expect_on_disk(const std::filesystem::path& base, const std::vector<std::size_t>& sizes,
                      const std::vector<std::size_t>& appends) {
    std::string appended;
    for (std::size_t i = 0; i < appends.size(); ++i) appended += pattern(appends[i], 100 + static_cast<int>(i));
    const auto file = [&](std::size_t i) { return read_file(base.string() + "." + std::to_string(i)); };
    EXPECT_TRUE(pump_until([&] {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (file(i) != pattern(sizes[i], static_cast<int>(i))) return false;
      }
      return read_file(base.string() + ".log") == appended;
    })) << [&] {
      std::string on_disk;
      for (std::size_t i = 0; i < sizes.size(); ++i) on_disk += fmt::format("{} ", file(i).size());
      return "on disk: " + on_disk + "; appended " + std::to_string(read_file(base.string() + ".log").size());
    }();
  }
  // Asks the window manager to close `label`, as its close button does.
  void close_as_user(const std::string& label) { ASSERT_EQ(std::system(close_command(label).c_str()), 0); }
  // The command line of that ask.
  std::string close_command(const std::string& label) {
    GtkWindow* window = windows().gtk_window(label);
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return "false";
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    gdk_display_flush(gdk_display_get_default());
    return fmt::format("wmctrl -i -c {:#x}", xid);
  }
};

// Drafts of the sizes a page's last writes were seen lost at,
// written as the window closes (the window manager's close, the page's own
// close()), in each event a page saves in; then appends, which must land
// after them. All on disk exact once the window has gone.
TEST_F(GtkCloseTest, AClosedWindowsLastWritesReachTheDiskAtAnySizeInOrder) {
  const auto dir = data_dir();
  struct Case {
    const char* event;
    bool own_close;  // the page's own close(), else the window manager's
    std::vector<std::size_t> drafts;
    std::vector<std::size_t> appends;  // to one file, after the drafts
  };
  const std::vector<std::size_t> leaving = {kKiB, kMiB + kKiB, 8 * kMiB, 32 * kMiB};
  const std::vector<std::size_t> hidden = {kKiB, 65 * kKiB, kMiB + kKiB, 8 * kMiB};
  const Case cases[] = {
      {"pagehide", false, leaving, {16}},
      {"beforeunload", true, leaving, {16}},
      {"pagehide", true, leaving, {16}},
      {"visibilitychange", false, hidden, {8 * kMiB, 16}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("run {}: {} and the {} close", run, c.event, c.own_close ? "page's own" : "user's"));
    const auto base = dir / fmt::format("closed-{}", run++);
    WebKitWebView* view = open_page("main");
    // The drafts' bytes are made beforehand; the listener only writes.
    auto prepared = run_in_page(view, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs, base = {0}, drafts = {1}, appends = {2};
      await fs.writeTextFile(base + ".log", "");
      const bytes = drafts.map((size, i) => window.__bytes(size, i));
      const tail = appends.map((size, i) => window.__bytes(size, 100 + i));
      let done = false;
      window.addEventListener({3}, () => {{
        if (done || ({3} === "visibilitychange" && document.visibilityState !== "hidden")) return;
        done = true;
        bytes.forEach((b, i) => fs.writeFile(base + "." + i, b));
        tail.forEach((b) => fs.writeFile(base + ".log", b, {{append: true}}));
      }});
      return bytes.length;)JS",
                                                  js(base), nlohmann::json(c.drafts).dump(),
                                                  nlohmann::json(c.appends).dump(), nlohmann::json(c.event).dump()),
                                  std::chrono::seconds(120));
    ASSERT_TRUE(prepared.has_value());
    const auto before = destroyed();
    close(view, "main", c.own_close);
    ASSERT_TRUE(pump_until([&] { return destroyed() == before + 1; }, std::chrono::seconds(120)));
    EXPECT_FALSE(windows().exists("main"));
    // The writes were handed over before Destroyed; they reach the disk in
    // their lanes.
    expect_on_disk(base, c.drafts, c.appends);
  }
}

// Writes made without waiting (each goes as a POST, but the last append),
// then the window closes 0, 300 or 600 ms later, by the window manager or
// the page's own close(), while their bytes still travel: every write is
// on disk exact, the appended file holding both appends in order. Beside
// it, the same writes of a page that stays are answered ok.
TEST_F(GtkCloseTest, WritesInFlightAsTheWindowClosesReachTheDiskInOrder) {
  const auto dir = data_dir();
  const std::vector<std::size_t> writes = {65 * kKiB, kMiB + kKiB, 8 * kMiB, 32 * kMiB};
  const std::vector<std::size_t> appends = {8 * kMiB, 16};
  struct Case {
    int delay_ms;  // from the writes to the close
    bool own_close;
  };
  const Case cases[] = {{0, false}, {300, false}, {600, false}, {0, true}, {300, true}, {-1, false}};
  int run = 0;
  for (const Case& c : cases) {
    const bool stays = c.delay_ms < 0;
    SCOPED_TRACE(stays ? std::string("a page that stays")
                       : fmt::format("{} ms, the {} close", c.delay_ms, c.own_close ? "page's own" : "user's"));
    const auto base = dir / fmt::format("inflight-{}", run++);
    WebKitWebView* view = open_page("main");
    // The bytes are made beforehand; then the writes go out without waiting.
    ASSERT_TRUE(run_in_page(view, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs, base = {0};
      await fs.writeTextFile(base + ".log", "");
      const bytes = {1}.map((size, i) => window.__bytes(size, i));
      const tail = {2}.map((size, i) => window.__bytes(size, 100 + i));
      window.__write = () => Promise.all([
        ...bytes.map((b, i) => fs.writeFile(base + "." + i, b)),
        ...tail.map((b) => fs.writeFile(base + ".log", b, {{append: true}}))]);
      return null;)JS",
                                              js(base), nlohmann::json(writes).dump(), nlohmann::json(appends).dump()),
                            std::chrono::seconds(120))
                    .has_value());
    if (stays) {
      auto wrote = run_in_page(view, "await window.__write(); return 'written';", std::chrono::seconds(120));
      EXPECT_EQ(wrote.value_or(nullptr), "written");
      expect_on_disk(base, writes, appends);
      continue;
    }
    ASSERT_TRUE(run_in_page(view, "window.__write(); return null;").has_value());
    bool due = false;
    g_timeout_add(static_cast<guint>(c.delay_ms), [](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &due);
    ASSERT_TRUE(pump_until([&] { return due; }));
    const auto before = destroyed();
    close(view, "main", c.own_close);
    ASSERT_TRUE(pump_until([&] { return destroyed() == before + 1; }, std::chrono::seconds(120)));
    expect_on_disk(base, writes, appends);
  }
  (void)windows().destroy("main");
}

// Ten windows closed at once by the window manager, each page writing a
// 1 MiB draft in `pagehide`, one of them then never returning: every draft
// is on disk exact and every window goes, the one that never returns at its
// page's bound. How long each close took to be answered (its window
// hidden) and each window to go is printed.
TEST_F(GtkCloseTest, TenWindowsClosedAtOnceKeepTheirDraftsAndAllGo) {
  const auto dir = data_dir();
  constexpr int kWindows = 10, kNeverReturns = 3;
  // When each window was hidden and destroyed (g_get_monotonic_time): kept
  // beyond the test, as the windows' signals are.
  struct Seen {
    gint64 hidden = 0, gone = 0;
  };
  static std::map<std::string, Seen> seen;
  seen.clear();
  auto now_into = +[](GtkWidget*, gpointer at) { *static_cast<gint64*>(at) = g_get_monotonic_time(); };
  std::string command;
  for (int i = 0; i < kWindows; ++i) {
    const std::string label = fmt::format("main-ten-{}", i);  // a label the access record grants files
    WebKitWebView* view = open_page(label);
    ASSERT_TRUE(run_in_page(view, fmt::format(R"JS(
      const bytes = window.__bytes({0}, {1}), path = {2}, never = {3};
      window.addEventListener("pagehide", () => {{
        window.__QUORLIN__.fs.writeFile(path, bytes);
        if (never) for (;;) {{}}
      }});
      return null;)JS",
                                              kMiB, i, js(dir / fmt::format("ten-{}.bin", i)), i == kNeverReturns))
                    .has_value());
    GtkWidget* window = GTK_WIDGET(windows().gtk_window(label));
    g_signal_connect(window, "unmap", G_CALLBACK(now_into), &seen[label].hidden);
    g_signal_connect(window, "destroy", G_CALLBACK(now_into), &seen[label].gone);
    command += close_command(label) + " & ";
  }
  const auto before = destroyed();
  const gint64 start = g_get_monotonic_time();
  // The closes are asked side by side, while the main thread runs on.
  command += "wait";
  auto asked = std::async(std::launch::async, [&command] { return std::system(command.c_str()); });
  EXPECT_TRUE(pump_until([&] { return destroyed() == before + kWindows; }));
  EXPECT_EQ(asked.get(), 0);
  for (const auto& [label, at] : seen) {
    std::printf("%s: hidden after %.0f ms, gone after %.0f ms\n", label.c_str(),
                static_cast<double>(at.hidden - start) / 1000.0, static_cast<double>(at.gone - start) / 1000.0);
  }
  for (int i = 0; i < kWindows; ++i) {
    EXPECT_FALSE(windows().exists(fmt::format("main-ten-{}", i)));
    const auto path = dir / fmt::format("ten-{}.bin", i);
    EXPECT_TRUE(pump_until([&] { return read_file(path) == pattern(kMiB, i); }))
        << "window " << i << ": " << read_file(path).size() << " bytes on disk";
  }
}

}  // namespace
}  // namespace quorlin
