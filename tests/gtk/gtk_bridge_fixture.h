// What the tests of the real window system share: one assembled application
// on the real GTK platform (on the session's display or an Xvfb of its own),
// pages of its own scheme served from fixtures, and helpers that watch the
// main thread and the UI process's memory. Each test program includes it once.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assets/web_assets.h"
#include "desktop/quick_capture.h"
#include "desktop/service.h"
#include "display.h"
#include "gtk_pump.h"
#include "headless_process.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "util/png_decoder.h"
#include "lib/run.h"
#include "manifest/scopes.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/dialog.h"
#include "platform/gtk/crash_recovery.h"
#include "platform/file_picker.h"
#include "platform/global_shortcut.h"
#include "platform/memory_budget.h"
#include "platform/gtk/content_filter.h"
#include "platform/gtk/gtk_file_chooser.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/tray.h"
#include "platform/gtk/keybinder_shortcuts.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/sni_item.h"
#include "tests/support/black_png.h"
#include "tests/support/noise.h"
#include "tests/support/temp_dir.h"

// From gdk/gdkx.h, whose X11 macros clash with C++ names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace quorlin {
namespace {

using platform::AppHandle;
using testing::pump_until;
using testing::run_in_page;

const std::map<std::string, std::string> kFixtures = {
    {"/fixture/page.html", "<!doctype html><title>fixture</title><p>fixture page</p>"},
    {"/fixture/host.html", "<!doctype html><title>host</title><iframe src=\"/fixture/child.html\"></iframe>"},
    {"/fixture/child.html",
     "<!doctype html><script>"
     "window.__probe = typeof (window.webkit && window.webkit.messageHandlers &&"
     " window.webkit.messageHandlers.quorlin);"
     "</script>"},
};

// A foreign page that plants its own transport to catch events.
constexpr const char* kForeignPage =
    "<!doctype html><script>window.__got = [];"
    "window.__QUORLIN_IPC__ = {deliver: function (e, p) { window.__got.push([e, p]); }};</script>";

struct Shared {
  test_support::TempDir root{"quorlin-gtk"};
  std::unique_ptr<platform::GtkPlatform> platform;
  AppHandle app;
  std::vector<std::string> menu_events;
  std::vector<platform::WindowEvent> window_events;
  bool prevent_close = false;
};
Shared* shared = nullptr;

class GtkBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared();
    // A program whose tests close windows as a user does has a window
    // manager on a display of its own.
#ifdef QUORLIN_TEST_WINDOW_MANAGER
    if (!testing::TestDisplay::ensure_window_manager()) return;
#else
    if (!testing::TestDisplay::ensure()) return;
#endif
    auto context = shell::build_application_context(&assets::web_assets(), &assets::icon_assets());
    platform::GtkPlatform::Options options;
    options.app.info = {context->config.identifier, context->config.product_name, context->config.version};
    options.app.dirs = platform::AppDirs::under_root(shared->root.path());
    options.app.log_to_stdout = false;
    auto opened = platform::GtkPlatform::open(std::move(options));
    if (!opened) return;
    shared->platform = std::move(opened.value());
    shared->app = shared->platform->app();
    AppHandle app = shared->app;
    shell::assemble_application(app, context, std::make_shared<platform::MemoryCredentialStore>());
    app.set_asset_handler([](const std::string& url) {
      platform::WindowSystemHost::AssetResponse out;
      const std::string prefix = "quorlin-app://localhost";
      auto it = url.rfind(prefix, 0) == 0 ? kFixtures.find(url.substr(prefix.size())) : kFixtures.end();
      if (it == kFixtures.end()) return out;
      out.status = 200;
      out.mime_type = "text/html";
      out.body = it->second;
      return out;
    });
    app.on_menu_event([](const AppHandle&, const platform::MenuEvent& e) { shared->menu_events.push_back(e.id); });
    app.on_window_event([](const platform::Window&, const platform::WindowEvent& e) {
      if (e.kind == platform::WindowEvent::Kind::CloseRequested && shared->prevent_close) e.close->prevent();
      shared->window_events.push_back(e);
    });
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->platform) GTEST_SKIP() << "no display can be opened or started (Xvfb)";
  }

  platform::GtkWindowBackend& windows() { return shared->platform->windows(); }

  // The application's local data folder (made), a file's bytes, and a path
  // as a JavaScript string literal.
  std::filesystem::path data_dir() {
    const auto& dir = shared->app.dirs().local_data;
    std::filesystem::create_directories(dir);
    return dir;
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string js(const std::filesystem::path& path) { return nlohmann::json(path.string()).dump(); }

  // Opens (or re-opens) the window `label` on `url` and waits for its page.
  WebKitWebView* open(const std::string& label, platform::WebviewUrl url) {
    if (windows().exists(label)) (void)windows().destroy(label);
    platform::WindowSpec spec;
    spec.label = label;
    spec.url = std::move(url);
    spec.title = label;
    spec.inner_size = platform::LogicalSize{640, 480};
    EXPECT_TRUE(shared->app.build_window(spec));
    WebKitWebView* view = windows().web_view(label);
    wait_loaded(view);
    return view;
  }
  static void wait_loaded(WebKitWebView* view) {
    EXPECT_TRUE(pump_until([&] { return webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view); }));
  }
  // Shows a foreign page (of origin http://127.0.0.1:9) in the window.
  WebKitWebView* open_foreign(const std::string& label) {
    WebKitWebView* view = open(label, platform::WebviewUrl::app("/fixture/page.html"));
    webkit_web_view_load_html(view, kForeignPage, "http://127.0.0.1:9/foreign.html");
    EXPECT_TRUE(pump_until([&] {
      return std::string(webkit_web_view_get_uri(view)) == "http://127.0.0.1:9/foreign.html" &&
             !webkit_web_view_is_loading(view);
    }));
    return view;
  }
};

// Gives a page `__straight(head, tail)`: the request "ID head\n" + tail sent
// on the bridge's channel, past the transport, answering the reply's error
// or {value}.
constexpr const char* kStraightScript = R"JS(
  let id = 900000, to = null;
  window.addEventListener("quorlin-bridge:reply-to", (e) => { to = e.detail; });
  window.__straight = (head, tail) => new Promise((resolve) => {
    const mine = String(++id);
    window.addEventListener("quorlin-bridge:reply", function got(e) {
      if (to !== mine) return;
      window.removeEventListener("quorlin-bridge:reply", got);
      const reply = JSON.parse(e.detail);
      resolve(reply.ok ? {value: reply.value} : reply.error);
    });
    window.dispatchEvent(new CustomEvent("quorlin-bridge:call", {detail: mine + " " + head + "\n" + tail}));
  });
  return null;)JS";

// FNV-1a (32 bits) of `bytes`, as the page computes it below.
inline std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// Under AddressSanitizer freed memory waits in its quarantine and every
// allocation carries shadow and guard bytes: the process's resident size
// says nothing of the application's own, and is only printed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeCounts = false;
#else
constexpr bool kResidentSizeCounts = true;
#endif

// The UI process's resident memory now and at its peak since the peak was
// last reset (VmRSS, VmHWM), in bytes.
inline std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
// Makes the peak the current size again.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A second window that asks app.getVersion() every 50 ms and keeps how long
// each answer took: the main thread's stalls as another page sees them.
class Watcher {
 public:
  explicit Watcher(WebKitWebView* view) : view_(view) {
    // The main thread's own longest stall: the gap between ticks of a 10 ms
    // source on it.
    tick_ = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Watcher*>(data);
          const gint64 now = g_get_monotonic_time();
          if (self->last_tick_ != 0) self->stall_ = std::max(self->stall_, now - self->last_tick_);
          self->last_tick_ = now;
          return G_SOURCE_CONTINUE;
        },
        this);
    (void)run_in_page(view_, R"JS(
      window.__waits = []; window.__watching = true;
      (async () => {
        while (window.__watching) {
          const start = performance.now();
          try { await window.__QUORLIN__.app.getVersion(); } catch (e) { window.__failed = String(e); }
          window.__waits.push(performance.now() - start);
          await new Promise((r) => setTimeout(r, 50));
        }
      })();
      return null;)JS");
  }
  // The longest wait, in milliseconds, and how many answers came.
  ~Watcher() {
    if (tick_ != 0) g_source_remove(tick_);
  }
  // The main thread's longest stall so far, in milliseconds.
  double stall_ms() const { return static_cast<double>(stall_) / 1000.0; }
  std::pair<double, std::size_t> stop() {
    auto got = run_in_page(view_, R"JS(
      window.__watching = false;
      return [Math.max(0, ...window.__waits), window.__waits.length, String(window.__failed)];)JS");
    if (got) std::printf("watcher: %s; the main thread's longest stall %.0f ms\n", got->dump().c_str(), stall_ms());
    if (!got) return {-1, 0};
    return {(*got)[0].get<double>(), (*got)[1].get<std::size_t>()};
  }

 private:
  WebKitWebView* view_;
  guint tick_ = 0;
  gint64 last_tick_ = 0;
  gint64 stall_ = 0;
};

inline GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_menu_bar(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}
inline std::string item_label(GtkWidget* bar, std::size_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  GList* at = g_list_nth(children, static_cast<guint>(index));
  std::string out = at ? gtk_menu_item_get_label(GTK_MENU_ITEM(at->data)) : "";
  g_list_free(children);
  return out;
}

}  // namespace
}  // namespace quorlin
