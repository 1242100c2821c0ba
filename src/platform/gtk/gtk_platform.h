// Everything the application needs from the platform on a real Linux
// desktop: the real clock, the GLib main loop as the main thread's event
// loop, the GTK + WebKitGTK window system and the application core on top of
// them. The thread that opens the platform is the main thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/clock.h"
#include "platform/gtk/glib_event_loop.h"
#include "platform/gtk/gtk_windows.h"
#include "util/result.h"

namespace quorlin::platform {

class GtkPlatform {
 public:
  struct Options {
    AppOptions app;
    AppObserver observer;
    // PNG bytes of the default window icon.
    std::string window_icon_png;
  };

  // Opens the display (X11: window positions are the application's own
  // there) and builds the platform; fails when no display can be opened.
  static Result<std::unique_ptr<GtkPlatform>> open(Options options);
  ~GtkPlatform();
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  AppHandle app() const { return app_; }
  GlibEventLoop& loop() { return *loop_; }
  GtkWindowBackend& windows() { return *backend_; }
  Clock& clock() { return *clock_; }

  // The folders the web view keeps its own data and cache in: inside the
  // local data folder, where the file-system scope's deny entry covers them.
  static std::filesystem::path web_data_dir(const AppDirs& dirs);
  static std::filesystem::path web_cache_dir(const AppDirs& dirs);

  // Runs the GLib main loop until the loop is quit.
  void run_main_loop() { loop_->run(); }
  // The application ends: every window closes as its user closes it
  // (GtkWindowBackend::close_all), and the main loop quits once they have
  // gone, so that what their pages sent as they went, and the calls whose
  // bytes were on their way or waited for memory, are handed over or
  // answered first (each bounded: GtkWindowBackend::after_closing). From
  // any thread; a later call changes nothing.
  void quit();
  // Stops the application: the web processes of its windows end, then the
  // runtime (its lanes run the writes they hold first), then the main loop.
  void stop();

 private:
  GtkPlatform() = default;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<GlibEventLoop> loop_;
  std::unique_ptr<GtkWindowBackend> backend_;
  std::shared_ptr<AppCore> core_;
  AppHandle app_;
  bool stopped_ = false;
  std::atomic<bool> quitting_{false};
};

}  // namespace quorlin::platform
