#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>

#include <system_error>

#include "platform/audio_input.h"
#include "platform/gtk/display_loss.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_file_picker.h"
#include "platform/gtk/gtk_global_shortcuts.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/x11_display.h"
#include "platform/linux/alsa_audio_input.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/linux_installer.h"
#include "platform/linux/starter_settings.h"
#include "platform/linux/xdg_opener.h"

namespace quorlin::platform {

std::filesystem::path GtkPlatform::web_data_dir(const AppDirs& dirs) { return dirs.local_data / "EBWebView"; }
std::filesystem::path GtkPlatform::web_cache_dir(const AppDirs& dirs) { return dirs.local_data / "EBWebView" / "cache"; }

Result<std::unique_ptr<GtkPlatform>> GtkPlatform::open(Options options) {
  // X11 only (XWayland under Wayland), whatever GDK_BACKEND says.
  std::optional<std::string> backend_set_aside;
  if (auto opened = gtk::open_x11_display(backend_set_aside); !opened) return fail(opened.error());
  // The display's loss finishes the page writes under way before the end.
  gtk::take_display_loss();
  g_set_prgname(options.app.info.identifier.c_str());
  g_set_application_name(options.app.info.product_name.c_str());

  std::unique_ptr<GtkPlatform> p(new GtkPlatform());
  GtkWindowBackend::Options web;
  web.web_data_dir = web_data_dir(options.app.dirs);
  web.web_cache_dir = web_cache_dir(options.app.dirs);
  std::error_code ec;
  std::filesystem::create_directories(web.web_data_dir, ec);
  web.window_icon_png = std::move(options.window_icon_png);
  p->clock_ = std::make_unique<RealClock>();
  p->loop_ = std::make_unique<GlibEventLoop>();
  p->backend_ = std::make_unique<GtkWindowBackend>(std::move(web));
  p->core_ = AppCore::create(std::move(options.app), *p->clock_, *p->loop_, *p->backend_, std::move(options.observer));
  p->app_ = p->core_->handle();
  // The real services of a Linux desktop.
  p->app_.manage<HttpClient>(std::make_shared<CurlHttpClient>(CurlHttpClient::Config{}));
  p->app_.manage<AudioInput>(make_alsa_audio_input());
  p->app_.manage<Dialogs>(std::make_shared<GtkDialogs>(*p->loop_, p->app_.runtime()));
  p->app_.manage<InstallerLauncher>(std::make_shared<LinuxInstallerLauncher>());
  std::weak_ptr<AppCore> weak = p->core_;
  p->app_.manage<Tray>(std::make_shared<GtkTray>(p->app_.info().identifier, [weak](const std::string& id) {
    if (auto core = weak.lock()) core->on_menu_event(MenuEvent{id});
  }));
  p->app_.manage<Notifier>(std::make_shared<LibnotifyNotifier>(p->app_.info().product_name));
  p->app_.manage<GlobalShortcuts>(std::make_shared<GtkGlobalShortcuts>(*p->loop_, p->app_.runtime()));
  p->app_.manage<FilePicker>(std::make_shared<GtkFilePicker>(*p->loop_, p->app_.runtime(), *p->backend_));
  // What the user's applications get of the environment is the user's.
  p->app_.manage<Opener>(std::make_shared<XdgOpener>("xdg-open", starter_variables()));
  return p;
}

GtkPlatform::~GtkPlatform() {
  stop();
  // The core leaves the window system first (it detaches itself from it);
  // the windows that are still open then go without reporting.
  app_ = AppHandle();
  core_.reset();
  backend_.reset();
}

void GtkPlatform::quit() {
  if (quitting_.exchange(true)) return;
  GlibEventLoop* loop = loop_.get();
  GtkWindowBackend* backend = backend_.get();
  auto end = [loop, backend] {
    backend->close_all();
    backend->after_closing([loop] { loop->quit(); });
  };
  if (!loop->run_or_post(end)) loop->quit();
}

void GtkPlatform::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Nothing more is taken from the pages: their web processes end now
  // rather than with this program, which a page busy in a script would
  // outlive.
  backend_->end_web_processes();
  // While the runtime's threads end, the main context is this thread's:
  // what they hand to it (a page's reply let go, whose WebKit objects only
  // the main thread may touch) is queued instead of being run on their
  // thread, as g_main_context_invoke does with a context nobody holds.
  GMainContext* main = g_main_context_default();
  const bool held = g_main_context_acquire(main);
  core_->shutdown();
  if (held) g_main_context_release(main);
  loop_->quit();
}

}  // namespace quorlin::platform
