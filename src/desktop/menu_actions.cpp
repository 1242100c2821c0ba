/*
 * Dispatches application menu clicks by item id. About, Settings, clear-data, reload and developer
 * tools run inline. Update checks, new windows and the help pages run as tasks spawned on the
 * runtime with a copy of the app handle. Failures are logged rather than returned, except in the
 * two Windows menu helpers, which answer a Status. New main windows take their labels from the
 * counter shared with the open_new_window command.
 */
#include "desktop/menu_actions.h"

#include <fmt/format.h>

#include "desktop/service.h"
#include "desktop/update_native.h"
#include "manifest/app_config.h"
#include "platform/log.h"
#include "windowing/main_window.h"
#include "windowing/popup_windows.h"
#include "windowing/service.h"
#include "windowing/window_conventions.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
namespace log = platform::log;

// The labels as a bracketed list of quoted labels: ["main", "settings"].
std::string quoted_list(const std::vector<platform::Window>& windows) {
  // An empty window list gives "[]"; two windows give, e.g., ["main", "settings"].
  std::string out = "[";
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += windows[i].label();
    out += '"';
  }
  return out + "]";
}

// Handed to every window's page: a page that defines the hook decides
// about its reload (it may be recording or editing), any other page reloads
// itself.
constexpr std::string_view kReloadScript =
    "if (!window.__quorlinReloadWithRecordingGuard) { window.location.reload(); } else { "
    "window.__quorlinReloadWithRecordingGuard(); }";

void reload_all_windows(const platform::AppHandle& app) {
  auto windows = app.windows();
  log::info(kTarget, "Reloading {} windows: {}", windows.size(), quoted_list(windows));
  for (const auto& window : windows) {
    log::info(kTarget, "Reloading window: {}", window.label());
    // Where no page runs to take the script (its web process ended, or the
    // window shows the message in place of a page that kept ending it), the
    // view reloads natively.
    if (auto st = window.reload_page(std::string(kReloadScript)); !st) {
      log::error(kTarget, "Failed to reload window {}: {}", window.label(), st.error());
    }
  }
}

void open_main_devtools(const platform::AppHandle& app) {
  // In production the click does nothing, just as the menu shows no such item there.
  if (manifest::is_production_identifier(app.info().identifier)) return;
  log::info(kTarget, "Toggle devtools menu clicked");
  auto main = app.get_window("main");
  if (!main) {
    log::error(kTarget, "Could not find main window");
    return;
  }
  log::info(kTarget, "Found main window, attempting to open devtools");
  (void)main->open_devtools();
  log::info(kTarget, "Called open_devtools()");
}

template <class F>
void start(const platform::AppHandle& app, F task) {
  // The task gets its own copy of the handle, since the reference passed in need not outlive the
  // spawned task.
  platform::AppHandle copy = app;
  app.runtime().spawn([copy, task] { task(copy); });
}
}  // namespace

void handle_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event) {
  const std::string& id = event.id;
  // An id with no branch below is ignored.
  if (id == "about") {
    if (auto st = windowing::open_about_window(app); !st) log::error(kTarget, "Failed to open About Quorlin: {}", st.error());
  } else if (id == "settings") {
    if (auto st = windowing::open_settings_window(app); !st) log::error(kTarget, "Failed to open Settings: {}", st.error());
  } else if (id == "check_updates") {
    log::info(kTarget, "Manual update check triggered from menu");
    start(app, menu_update_check_task);
  } else if (id == "clear_data") {
    // Clearing is left to the web interface, which gets the clear-app-data event; a failed
    // emission is ignored.
    log::info(kTarget, "Clear app data triggered from menu");
    (void)app.emit("clear-app-data", nullptr);
  } else if (id == "reload") {
    reload_all_windows(app);
  } else if (id == "toggle_devtools") {
    open_main_devtools(app);
  } else if (id == "new_window") {
    log::info(kTarget, "New window menu clicked");
    start(app, open_new_window_from_menu);
  } else if (id == "documentation") {
    start(app, open_help_center);
  } else if (id == "report_issue") {
    start(app, open_feedback_form);
  }
}

void open_new_window_from_menu(const platform::AppHandle& app) {
  // One counter with the command open_new_window, so labels never clash.
  const std::uint32_t n = windowing::MAIN_WINDOW_COUNTER.fetch_add(1);
  const std::string label = fmt::format("main-{}", n);
  const windowing::StandardWindow window{.label = label,
                                         .page = std::string("/"),
                                         .title = app.info().product_name,
                                         .inner_size = {1400, 900},
                                         .min_inner_size = platform::LogicalSize{1024, 768},
                                         .resizable = true,
                                         .position = std::nullopt};
  platform::WindowSpec spec = windowing::standard_window_spec(app, window);
  // Both transparency flags are turned off after the standard spec is built, overriding whatever
  // it set.
  spec.transparent = false;
  spec.webview_transparent = false;
  // No menu of its own: it shows the application-wide menu.
  if (auto built = app.build_window(std::move(spec)); !built) {
    log::error(kTarget, "Failed to create new window: {}", built.error());
    return;
  }
  log::info(kTarget, "New window '{}' created successfully from menu", label);
}

void open_help_center(const platform::AppHandle& app) {
  if (auto st = windowing::create_internal_popup_window(app, "/help", std::string("Help Center")); !st) {
    log::error(kTarget, "Failed to open Help Center: {}", st.error());
  }
}

void open_feedback_form(const platform::AppHandle& app) {
  if (auto st = windowing::create_internal_popup_window(app, "/help#help-feedback", std::string("Report an Issue"));
      !st) {
    log::error(kTarget, "Failed to open feedback form: {}", st.error());
  }
}

Status open_windows_app_menu(const platform::Window& window, double x, double y) {
  auto menu = window.menu();
  if (!menu) return fail(menu.error());
  // A window without a menu answers an error here, unlike set_windows_menu_bar_visible.
  if (!menu.value()) return fail("Application menu unavailable");
  // The menu pops up at x and y as logical coordinates.
  return window.popup_menu(std::move(*menu.value()), platform::LogicalPosition{x, y});
}

Status set_windows_menu_bar_visible(const platform::Window& window, bool visible) {
  auto menu = window.menu();
  if (!menu) return fail(menu.error());
  // A window without any menu has no bar to show or hide.
  if (!menu.value()) return Status{};
  return window.set_menu_bar_visible(visible);
}

}  // namespace quorlin::desktop
