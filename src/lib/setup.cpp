/*
 * Runs the start-up sequence once the event loop is ready. Logging, the main window, building the
 * menu and installing it each return their failure at once, so nothing after a failed step runs.
 * The later steps do not fail setup: update checks, the orphan scan and the delayed window tasks
 * are spawned on the runtime with a copy of the handle, deep links are connected, and a tray
 * failure is only logged. start_logging is also callable alone, for a program that ends before
 * setup ran.
 */
#include "lib/setup.h"

#include <chrono>

#include "desktop/app_menu.h"
#include "desktop/service.h"
#include "desktop/update_check.h"
#include "platform/deep_link.h"
#include "platform/log.h"
#include "recording/service.h"
#include "windowing/main_window.h"
#include "windowing/service.h"
#include "windowing/state_store.h"

namespace quorlin::shell {

namespace {
constexpr std::string_view kTarget = "app_lib";
}

Status start_logging(const platform::AppHandle& app) {
  namespace log = platform::log;
  log::LogConfig config;
  config.level = log::Level::Info;
  config.to_stdout = app.log_to_stdout();
  config.file = app.dirs().log / (app.info().product_name + ".log");
  config.size_limit = 40'000;
  platform::Clock* clock = &app.clock();
  // Log timestamps come from the application's Clock rather than the system clock directly.
  config.wall_clock = [clock] { return clock->wall_now(); };
  return log::start(config);
}

Status setup_application(const platform::AppHandle& app) {
  using namespace std::chrono_literals;
  namespace log = platform::log;
  // 1. Logging.
  if (auto st = start_logging(app); !st) return st;
  // What saves cut short by the last run left beside the window stores.
  windowing::remove_interrupted_state_writes(app);
  // 2. The main window.
  if (auto window = windowing::create_main_window(app); !window) return fail(window.error());
  // 3 and 4. The application menu.
  auto menu = desktop::build_app_menu(app);
  // A failed menu build returns before the menu is installed, and nothing after it runs.
  if (!menu) return fail(menu.error());
  if (auto st = app.set_app_menu(std::move(menu.value())); !st) return st;
  // 5. Update checks.
  app.runtime().spawn([app] { desktop::run_update_check_loop(app); });
  // 6. Deep links.
  platform::DeepLinks::on_open_url(app, [app](const platform::OrderedJson& payload) { desktop::handle_deep_link(app, payload); });
  // 7. Tray icon.
  if (auto tray = desktop::create_tray_icon(app)) {
    app.manage(tray.value());
    log::info(kTarget, "Tray icon setup complete and stored in app state");
  } else {
    // A tray failure is logged and setup goes on; no tray is managed then.
    log::error(kTarget, "Failed to setup tray icon: {}", tray.error());
  }
  // 8. Quick capture.
  desktop::register_quick_capture_shortcut(app);
  // 9 to 11. Delayed tasks.
  app.runtime().spawn([app] { windowing::schedule_main_window_focus(app, 2s); });
  app.runtime().spawn([app] { windowing::schedule_companion_restore(app, 900ms); });
  app.runtime().spawn([app] { recording::start_orphan_scan(app); });
  return Status{};
}

}  // namespace quorlin::shell
