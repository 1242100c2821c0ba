/*
 * Creates, shows and hides the tray popover and keeps the flags of tray_state.h in step with it.
 * show_tray_popover turns the physical point into logical pixels, centres the popover under it,
 * and toggles the existing window or builds one from popover_spec; on_screen keeps either
 * placement on the work area. The window's events reach handle_tray_popover_window_event, which
 * hides it and records when a focus loss did, so the tray click that caused that loss does not
 * reopen it.
 */
#include "desktop/tray_popover.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "desktop/popover_placement.h"
#include "desktop/service.h"
#include "desktop/tray_state.h"
#include "platform/log.h"
#include "windowing/main_window.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
constexpr const char* kPage = "/tray-tasks";
constexpr double kWidth = 420;
constexpr double kHeight = 640;
// Where the popover goes when no scale can be read.
constexpr double kFallbackScale = 2.0;

std::int64_t clock_ms(const platform::AppHandle& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now().time_since_epoch()).count();
}

// Hides the popover; the pages hear of it only when hiding succeeded, and
// the flag is cleared either way.
void hide_popover(const platform::AppHandle& app, const platform::Window& popover) {
  if (popover.hide()) (void)app.emit("desktop:presentation-visibility", false);
  TRAY_POPOVER_VISIBLE.exchange(false);
}

// The formula's place for the popover, moved where it must be to lie wholly
// on the work area of the monitor that holds the physical point (x, y). With
// no monitor to read, the formula's place stands.
platform::LogicalPosition on_screen(const platform::AppHandle& app, platform::LogicalPosition at, double x, double y) {
  auto monitors = app.monitors();
  // A failed monitor query or an empty list leaves the position as computed.
  if (!monitors) return at;
  const auto monitor = monitor_holding(
      *monitors, {platform::saturate_pixels<std::int32_t>(x), platform::saturate_pixels<std::int32_t>(y)});
  if (!monitor) return at;
  const platform::LogicalPosition kept = keep_on_work_area(at, {kWidth, kHeight}, *monitor);
  if (kept != at) {
    platform::log::info(kTarget, "Popover kept on the work area of {} at ({}, {})", monitor->name, kept.x, kept.y);
  }
  return kept;
}

platform::WindowSpec popover_spec(const platform::AppHandle& app, platform::LogicalPosition at) {
  const auto& config = windowing::app_config(app);
  platform::WindowSpec spec;
  spec.label = kTrayPopoverLabel;
  spec.url = platform::WebviewUrl::app(kPage);
  spec.title = "Quorlin Toolbar";
  spec.inner_size = platform::LogicalSize{kWidth, kHeight};
  spec.position = at;
  spec.decorations = false;
  spec.shadow = false;
  spec.transparent = true;
  spec.webview_transparent = true;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.visible = true;
  spec.focused = true;
  spec.webview_focused = true;
  spec.use_https_scheme = windowing::main_entry_secure_origin(config);
  spec.devtools = windowing::devtools_enabled(config);
  return spec;
}
}  // namespace

Status show_tray_popover(const platform::AppHandle& app, double x, double y) {
  namespace log = platform::log;
  log::info(kTarget, "show_tray_popover called with physical coords: x={}, y={}", x, y);
  // Without a main window or its scale, 2.0 is used. Example: x 1820, y 28 at scale 2 gives (910,
  // 14), and the corner (700, 14) centres the 420-wide popover.
  double scale = kFallbackScale;
  if (auto main = app.get_window("main")) {
    if (auto s = main->scale_factor()) scale = s.value();
  }
  const double lx = x / scale;
  const double ly = y / scale;
  log::info(kTarget, "Converted to logical coords: x={}, y={} (scale_factor={})", lx, ly, scale);
  const double px = lx - kWidth / 2;
  const double py = ly;

  if (auto popover = app.get_window(kTrayPopoverLabel)) {
    log::info(kTarget, "Popover window exists, toggling visibility");
    // A click that comes right after the popover hid on losing the focus is
    // the click that took the focus: it hid the popover.
    const std::int64_t hidden_at = TRAY_POPOVER_HIDDEN_BY_FOCUS_MS.exchange(-1);
    // Example: hidden at 10000 ms and clicked at 10250 ms is 250 ms, within 400, so this click
    // counts as the one that hid it.
    const bool hid_for_this_click = hidden_at >= 0 && clock_ms(app) - hidden_at <= kTrayClickAfterFocusLossMs;
    // A visible popover is hidden whatever the timing; the timing only matters once it is already
    // hidden.
    if (TRAY_POPOVER_VISIBLE.load()) {
      hide_popover(app, *popover);
      log::info(kTarget, "Popover hidden");
    } else if (hid_for_this_click) {
      log::info(kTarget, "Popover hidden");
    } else {
      log::info(kTarget, "Repositioning popover to ({}, {})", px, py);
      (void)popover->set_position(on_screen(app, {px, py}, x, y));
      // Cleared before showing, so a late focus-out from the earlier hide is ignored until the new
      // focus-in arrives.
      TRAY_POPOVER_FOCUSED.exchange(false);
      if (popover->show()) (void)app.emit("desktop:presentation-visibility", true);
      (void)popover->set_focus();
      TRAY_POPOVER_VISIBLE.exchange(true);
      log::info(kTarget, "Popover shown");
    }
    return Status{};
  }

  log::info(kTarget, "Creating new popover window with path: {}", kPage);
  log::info(kTarget, "Window position: ({}, {}), size: {}x{}", px, py, kWidth, kHeight);
  auto built = app.build_window(popover_spec(app, on_screen(app, {px, py}, x, y)));
  if (!built) return fail(fmt::format("Failed to create tray popover: {}", built.error()));
  log::info(kTarget, "Popover window created successfully");
  // A new window gets the same flags the existing-window path sets when it shows.
  TRAY_POPOVER_FOCUSED.exchange(false);
  TRAY_POPOVER_VISIBLE.exchange(true);
  built->on_window_event([app](const platform::WindowEvent& event) { handle_tray_popover_window_event(app, event); });
  log::info(kTarget, "Tray popover created at position ({}, {})", x, y);
  return Status{};
}

Status show_tray_popover_command(const platform::AppHandle& app) { return show_tray_popover(app, 500, 30); }

Status hide_tray_popover_command(const platform::AppHandle& app) {
  if (auto popover = app.get_window(kTrayPopoverLabel)) hide_popover(app, *popover);
  return Status{};
}

void handle_tray_popover_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::CloseRequested:
      // Preventing the close keeps the window alive, so later shows take the existing-window path.
      if (event.close) event.close->prevent();
      if (auto popover = app.get_window(kTrayPopoverLabel)) hide_popover(app, *popover);
      break;
    case Kind::Unfocused:
      // The exchange also clears the flag, so a second focus-out without a focus-in in between
      // does nothing.
      if (!TRAY_POPOVER_FOCUSED.exchange(false)) break;  // not focused since it was shown
      if (auto popover = app.get_window(kTrayPopoverLabel)) {
        // The time is stored only when the popover was visible, so hiding an already hidden
        // popover leaves no mark.
        if (TRAY_POPOVER_VISIBLE.load()) TRAY_POPOVER_HIDDEN_BY_FOCUS_MS.store(clock_ms(app));
        hide_popover(app, *popover);
      }
      break;
    case Kind::Focused:
      TRAY_POPOVER_FOCUSED.exchange(true);
      if (app.get_window(kTrayPopoverLabel)) (void)app.emit("tray-popover-shown", nullptr);
      break;
    default:
      break;
  }
}

}  // namespace quorlin::desktop
