// View › Reload (Ctrl+R) in the real window with the assembled application:
// a page that defines `__quorlinReloadWithRecordingGuard` decides about its
// reload (the hook is called and the page stays); once it takes the hook
// away the page reloads itself; a window whose web process ended is
// reloaded natively.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assets/web_assets.h"
#include "desktop/app_menu.h"
#include "display.h"
#include "gtk_pump.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "lib/run.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/gtk/gtk_platform.h"
#include "tests/support/temp_dir.h"

// From gdk/gdkx.h, whose X11 macros clash with C++ names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace quorlin {
namespace {

using platform::AppHandle;
using testing::pump_until;
using testing::run_in_page;

// Counts its hook's calls.
constexpr const char* kGuardedPage =
    "<!doctype html><title>guarded</title><script>"
    "window.__guarded = 0;"
    "window.__quorlinReloadWithRecordingGuard = function () { window.__guarded += 1; };"
    "</script><p>guarded page</p>";

class GtkReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestDisplay::ensure()) GTEST_SKIP() << "no display can be opened or started (Xvfb)";
    auto context = shell::build_application_context(&assets::web_assets(), &assets::icon_assets());
    platform::GtkPlatform::Options options;
    options.app.info = {context->config.identifier, context->config.product_name, context->config.version};
    options.app.dirs = platform::AppDirs::under_root(root_.path());
    options.app.log_to_stdout = false;
    auto opened = platform::GtkPlatform::open(std::move(options));
    if (!opened) GTEST_SKIP() << "the window system could not be opened: " << opened.error();
    platform_ = std::move(opened.value());
    AppHandle app = platform_->app();
    shell::assemble_application(app, context, std::make_shared<platform::MemoryCredentialStore>());
    app.set_asset_handler([](const std::string& url) {
      platform::WindowSystemHost::AssetResponse out;
      if (url.rfind("quorlin-app://localhost/fixture/guarded.html", 0) != 0) return out;
      out.status = 200;
      out.mime_type = "text/html";
      out.body = kGuardedPage;
      return out;
    });
    auto menu = desktop::build_app_menu(app);
    ASSERT_TRUE(menu) << menu.error();
    ASSERT_TRUE(platform_->windows().set_app_menu(std::move(menu.value())));
  }

  platform::GtkWindowBackend& windows() { return platform_->windows(); }

  // Whether the document the test marked is still shown, and how often the
  // hook was called in the document shown (null while none answers).
  nlohmann::json state(WebKitWebView* view) {
    auto got = run_in_page(view, "return {marked: window.__marked === true, guarded: window.__guarded};");
    return got && got->is_object() ? *got : nlohmann::json::object();
  }
  void mark(WebKitWebView* view) { ASSERT_TRUE(run_in_page(view, "window.__marked = true; return true;")); }
  void press_reload() {
    GtkWindow* window = windows().gtk_window("main");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    gdk_display_flush(gdk_display_get_default());
    ASSERT_EQ(std::system(fmt::format("xdotool windowfocus --sync {0} key --window {0} --clearmodifiers ctrl+r", xid)
                              .c_str()),
              0);
  }
  static bool loaded(WebKitWebView* view) { return webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view); }

  test_support::TempDir root_{"quorlin-gtk-reload"};
  std::unique_ptr<platform::GtkPlatform> platform_;
};

TEST_F(GtkReloadTest, CtrlRAsksThePagesHookAndReloadsAPageWithoutOne) {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = platform::WebviewUrl::app("/fixture/guarded.html");
  spec.title = "main";
  spec.inner_size = platform::LogicalSize{640, 480};
  ASSERT_TRUE(platform_->app().build_window(spec));
  WebKitWebView* view = windows().web_view("main");
  ASSERT_TRUE(pump_until([&] { return loaded(view) && state(view).value("guarded", -1) == 0; }));
  mark(view);

  // The hook decides: it is called, and the page stays.
  press_reload();
  ASSERT_TRUE(pump_until([&] { return state(view).value("guarded", 0) == 1; })) << state(view).dump();
  EXPECT_EQ(state(view), (nlohmann::json{{"marked", true}, {"guarded", 1}}));

  // Without the hook the page reloads itself.
  ASSERT_TRUE(run_in_page(view, "delete window.__quorlinReloadWithRecordingGuard; return true;"));
  press_reload();
  ASSERT_TRUE(pump_until([&] { return loaded(view) && state(view).value("marked", true) == false; }))
      << state(view).dump();
  EXPECT_EQ(state(view), (nlohmann::json{{"marked", false}, {"guarded", 0}}));
  mark(view);

  // A view whose web process ended runs no page to take the script: it is
  // reloaded natively, and its page (hook and all) loads again.
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  press_reload();
  ASSERT_TRUE(pump_until([&] { return loaded(view) && state(view).value("marked", true) == false; }))
      << state(view).dump();
  EXPECT_EQ(state(view), (nlohmann::json{{"marked", false}, {"guarded", 0}}));
  (void)windows().destroy("main");
}

}  // namespace
}  // namespace quorlin
