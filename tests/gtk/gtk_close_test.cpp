// A window closed as a user closes it (the window manager's close, openbox
// on a display of this program's own) or by its page's own close(): the
// drafts its page writes as it goes, in `pagehide`, `beforeunload` and
// `visibilitychange`, are all on disk exact and in order.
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
  // (32 MiB drafts are kept too on a machine with cores to spare; beside
  // load their encoding alone may outlast the page's bound.)
  const std::vector<std::size_t> leaving = {kKiB, kMiB + kKiB, 8 * kMiB};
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
    if (c.own_close) {
      (void)run_in_page(view, "window.__QUORLIN__.window.getCurrentWindow().close(); return null;");
    } else {
      close_as_user("main");
    }
    ASSERT_TRUE(pump_until([&] { return destroyed() == before + 1; }, std::chrono::seconds(120)));
    EXPECT_FALSE(windows().exists("main"));
    std::string appended;
    for (std::size_t i = 0; i < c.appends.size(); ++i) appended += pattern(c.appends[i], 100 + static_cast<int>(i));
    // The writes were handed over before Destroyed; they reach the disk in
    // their lanes.
    EXPECT_TRUE(pump_until([&] {
      for (std::size_t i = 0; i < c.drafts.size(); ++i) {
        if (read_file(base.string() + "." + std::to_string(i)) != pattern(c.drafts[i], static_cast<int>(i))) return false;
      }
      return read_file(base.string() + ".log") == appended;
    })) << [&] {
      std::string sizes;
      for (std::size_t i = 0; i < c.drafts.size(); ++i) {
        sizes += fmt::format("{} ", read_file(base.string() + "." + std::to_string(i)).size());
      }
      return "on disk: " + sizes + "; appended " + std::to_string(read_file(base.string() + ".log").size());
    }();
  }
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
