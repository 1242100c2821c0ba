// The companion's commands and its start-up restore.
#include <fmt/format.h>

#include "platform/log.h"
#include "windowing/companion.h"
#include "windowing/service.h"

namespace quorlin::windowing {

namespace {

constexpr std::string_view kTarget = "app_lib";

// Size is applied before position, and each failure is only logged as a warning. A failed resize
// therefore still lets the window move, and callers never see an error from either step.
void apply_companion_geometry(const platform::Window& window, double width, double height, double x, double y) {
  if (auto st = window.set_size(platform::LogicalSize{width, height}); !st) {
    platform::log::warn(kTarget, "[nubbo-companion] set_size failed: {}", st.error());
  }
  if (auto st = window.set_position(platform::LogicalPosition{x, y}); !st) {
    platform::log::warn(kTarget, "[nubbo-companion] set_position failed: {}", st.error());
  }
}

// Startup path: shows the window without touching the saved `enabled` flag. A failure is only
// logged, because nothing waits on the result.
void restore_companion_window(const platform::AppHandle& app) {
  if (auto st = show_nubbo_companion_window(app); !st) {
    platform::log::error(kTarget, "[nubbo-companion] failed to restore on startup: {}", st.error());
  }
}

}  // namespace

// `enabled = true` is saved before showing, so the companion comes back at the next start even if
// showing then fails. A failed save returns its error and the window is not shown.
Status show_nubbo_companion(const platform::AppHandle& app) {
  platform::log::info(kTarget, "[nubbo-companion] show_nubbo_companion command invoked");
  if (auto st = save_companion_enabled(app, true); !st) return st;
  return show_nubbo_companion_window(app);
}

Status hide_nubbo_companion(const platform::AppHandle& app, std::optional<bool> should_disable) {
  platform::log::info(kTarget, "[nubbo-companion] hide_nubbo_companion(should_disable={})",
                      should_disable ? (*should_disable ? "true" : "false") : "absent");
  // Only an explicit true disables. An absent value counts as false, so the saved flag is kept and
  // only the window hides. The disabled event is sent only after the save succeeded, and the
  // result of that send is ignored.
  if (should_disable.value_or(false)) {
    if (auto st = save_companion_enabled(app, false); !st) return st;
    (void)app.emit("nubbo-companion-disabled", nullptr);
  }
  // A missing window is not an error: hiding a companion that is not open returns success.
  auto window = app.get_window(kCompanionLabel);
  if (!window) {
    platform::log::info(kTarget, "[nubbo-companion] hide called but no window found");
    return Status{};
  }
  // A failed hide is logged, still returns success, and skips the visibility event.
  if (auto st = window->hide(); !st) {
    platform::log::error(kTarget, "[nubbo-companion] window.hide() failed: {}", st.error());
    return Status{};
  }
  (void)app.emit_to(kCompanionLabel, "desktop:presentation-visibility", false);
  platform::log::info(kTarget, "[nubbo-companion] window.hide() ok");
  return Status{};
}

Status set_nubbo_companion_enabled(const platform::AppHandle& app, bool enabled) {
  platform::log::info(kTarget, "[nubbo-companion] set_nubbo_companion_enabled({})", enabled);
  return save_companion_enabled(app, enabled);
}

// The window handle is copied into the closure that run_or_post runs or posts to the event loop.
// Only a false return, reported as a closed loop, becomes an error; set_size or set_position
// failures inside the closure are only logged.
Status set_nubbo_companion_geometry(const platform::AppHandle& app, double width, double height, double x, double y) {
  auto window = app.get_window(kCompanionLabel);
  if (!window) return fail("companion window not found");
  if (!app.loop().run_or_post([w = *window, width, height, x, y] { apply_companion_geometry(w, width, height, x, y); })) {
    return fail(fmt::format("failed to apply companion geometry: {}", platform::kEventLoopClosed));
  }
  return Status{};
}

// Waits `delay` on the runtime before reading the settings, so the flag as saved at that moment
// decides. A false return from sleep ends without restoring, and the show is posted to the event
// loop only when `enabled` is true.
void schedule_companion_restore(const platform::AppHandle& app, platform::Duration delay) {
  if (!app.runtime().sleep(delay)) return;
  auto settings = load_companion_settings(app);
  if (!settings->enabled) return;
  if (!app.loop().post([app] { restore_companion_window(app); })) {
    platform::log::warn(kTarget, "[nubbo-companion] failed to schedule startup restore: {}", platform::kEventLoopClosed);
  }
}

}  // namespace quorlin::windowing
