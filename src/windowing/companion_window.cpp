// Bringing the companion on screen: reuse (resize, re-place by the anchor,
// reload, show) or creation at the remembered anchor.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "windowing/companion.h"
#include "windowing/main_window.h"
#include "windowing/service.h"
#include "windowing/state_store.h"
#include "windowing/window_conventions.h"

namespace quorlin::windowing {

namespace {

constexpr std::string_view kTarget = "app_lib";
// Logical companion size. Together with the scale factor it converts between the bottom-centre
// anchor and the top-left corner.
constexpr double kWidth = 106;
constexpr double kHeight = 100;

// Scale factor of the "main" window, or 1.0 when that window or its scale cannot be read.
double main_scale(const platform::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return 1.0;
  auto s = main->scale_factor();
  return s ? *s : 1.0;
}

std::string optional_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "none"; }

std::string describe(const Result<platform::PhysicalPosition>& p) {
  return p ? fmt::format("({}, {})", p->x, p->y) : p.error();
}
std::string describe(const Result<platform::PhysicalSize>& s) {
  return s ? fmt::format("{}x{}", s->width, s->height) : s.error();
}

// Reshapes an existing companion. It records its bottom-centre, resizes it to the fixed size, and
// keeps that bottom-centre when the new corner is on a monitor, else moves to the default. It then
// reloads, raises and shows the window. Each failure is only logged or ignored, so the result is
// always success.
Status reuse_companion(const platform::AppHandle& app, const platform::Window& window) {
  namespace log = platform::log;
  auto position = window.outer_position();
  auto size = window.inner_size();
  auto visible_read = window.is_visible();
  auto minimized_read = window.is_minimized();
  const bool visible = visible_read && *visible_read;
  const bool minimized = minimized_read && *minimized_read;
  log::info(kTarget, "[nubbo-companion] reusing existing window \u2014 visible={}, minimized={}, position={}, size={}",
            visible, minimized, describe(position), describe(size));

  std::optional<platform::LogicalPosition> anchor;
  auto outer_position = window.outer_position();
  auto outer_size = window.outer_size();
  if (outer_position && outer_size) {
    // The anchor is the bottom-centre of the outer frame. A frame at (100, 200) sized 212x200
    // gives the anchor (206, 400).
    anchor = platform::LogicalPosition{outer_position->x + outer_size->width * 0.5,
                                       outer_position->y + outer_size->height * 1.0};
  }
  auto scale_read = window.scale_factor();
  const double s = scale_read ? *scale_read : 1.0;

  if (auto st = window.set_size(platform::LogicalSize{kWidth, kHeight}); !st) {
    log::warn(kTarget, "[nubbo-companion] set_size failed: {}", st.error());
  }
  bool placed = false;
  if (anchor) {
    // Top-left from the anchor is left = x − s·kWidth/2 and top = y − s·kHeight. With s = 2 and
    // anchor (206, 400), this gives (100, 200).
    const double left = anchor->x + (s * -kWidth) * 0.5;
    const double top = anchor->y + (s * -1) * kHeight;
    if (is_position_on_screen(app, left, top)) {
      (void)window.set_position(platform::PhysicalPosition{platform::saturate_pixels<std::int32_t>(left),
                                                           platform::saturate_pixels<std::int32_t>(top)});
      placed = true;
    }
  }
  // This branch is also taken when the frame could not be read and there is no anchor.
  if (!placed) {
    const auto d = default_companion_position(app);
    log::warn(kTarget, "[nubbo-companion] existing window position is off-screen, resetting to ({}, {})",
              format_float(d.x), format_float(d.y));
    (void)window.set_position(d);
  }
  // The page is reloaded on every reuse, so the companion's page starts anew each time it is
  // brought back.
  if (auto st = window.eval("window.location.reload()"); !st) {
    log::warn(kTarget, "[nubbo-companion] page reload failed: {}", st.error());
  } else {
    log::info(kTarget, "[nubbo-companion] reloaded page in existing window");
  }
  (void)window.set_always_on_top(true);
  // The window is unminimized before show() so it comes back from the minimized state when shown.
  if (minimized) (void)window.unminimize();
  // The visibility event is sent to the companion only after show() succeeded.
  if (auto st = window.show(); !st) {
    log::error(kTarget, "[nubbo-companion] existing window: show() failed: {}", st.error());
  } else {
    (void)app.emit_to(kCompanionLabel, "desktop:presentation-visibility", true);
    log::info(kTarget, "[nubbo-companion] existing window: show() ok");
  }
  return Status{};
}

// The remembered anchor: both anchor keys, else the top-left corner of an
// older file turned into an anchor.
std::optional<platform::LogicalPosition> remembered_anchor(const platform::AppHandle& app, double s) {
  // Read without the store lock. The anchor keys win only when both are JSON numbers, so a stored
  // null falls back to the older `x`/`y`.
  auto store = open_state_store(app, "nubbo-companion.json");
  if (!store) return std::nullopt;
  auto ax = (*store)->get("anchorX");
  auto ay = (*store)->get("anchorY");
  if (ax && ay && ax->is_number() && ay->is_number()) {
    return platform::LogicalPosition{ax->get<double>(), ay->get<double>()};
  }
  auto settings = load_companion_settings(app);
  if (settings->x && settings->y) {
    // Turns an older top-left into an anchor, the inverse of the placement below. With s = 1 and a
    // saved (500, 300), the anchor is (553, 400).
    return platform::LogicalPosition{*settings->x + (s * kWidth) * 0.5, *settings->y + (s * 1) * kHeight};
  }
  return std::nullopt;
}

// Starts from the default position and uses the remembered anchor's top-left only when that point
// is on a monitor. It then builds an undecorated, shadowless, always-on-top window that stays off
// the taskbar.
Status create_companion(const platform::AppHandle& app) {
  namespace log = platform::log;
  const double s = main_scale(app);
  const auto d = default_companion_position(app);
  platform::LogicalPosition place = d;
  if (auto anchor = remembered_anchor(app, s)) {
    const double tx = anchor->x + (s * -kWidth) * 0.5;
    const double ty = anchor->y + (s * -1) * kHeight;
    if (is_position_on_screen(app, tx, ty)) {
      // The on-screen test uses scaled values, but the spec position is logical, so the point is
      // divided by s: with s = 2, (100, 200) becomes (50, 100).
      place = {tx / s, ty / s};
    } else {
      log::warn(kTarget, "[nubbo-companion] saved anchor position ({}, {}) is off-screen, using default ({}, {})",
                format_float(tx), format_float(ty), format_float(d.x), format_float(d.y));
    }
  }
  log::info(kTarget, "[nubbo-companion] creating new window at logical ({}, {}) size {}x{} (scale={})",
            format_float(place.x), format_float(place.y), format_float(kWidth), format_float(kHeight),
            format_float(s));

  StandardWindow w;
  w.label = kCompanionLabel;
  w.page = "/nubbo-companion";
  w.title = "Nubbo";
  w.inner_size = {kWidth, kHeight};
  w.resizable = false;
  w.position = place;
  platform::WindowSpec spec = standard_window_spec(app, w);
  spec.theme.reset();
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  // Neither the window nor its webview takes focus, so creating the companion does not pull focus
  // from the window in use.
  spec.focused = false;
  spec.webview_focused = false;
  auto built = create_window(app, std::move(spec), "Nubbo companion window", false);
  if (!built) {
    log::error(kTarget, "[nubbo-companion] {}", built.error());
    return fail(built.error());
  }
  // Position and size are read back only for the log; a failed read does not fail the creation.
  auto position = built->outer_position();
  auto size = built->inner_size();
  if (position && size) {
    auto visible = built->is_visible();
    log::info(kTarget, "[nubbo-companion] new window created \u2014 actual position={}, size={}, visible={}",
              describe(position), describe(size), visible && *visible);
  } else {
    log::warn(kTarget, "[nubbo-companion] new window created but could not read position/size");
  }
  return Status{};
}

}  // namespace

// Fixed notation without an exponent. If to_chars reports an error, fmt's default formatting of
// the value is returned instead.
std::string format_float(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// A point is on screen inside a monitor's rectangle widened by 16 to the left and above. A monitor
// at (0, 0) sized 1920x1080 accepts x from −16 to 1919. With unreadable or no monitors, every
// point counts as on screen.
bool is_position_on_screen(const platform::AppHandle& app, double x, double y) {
  auto monitors = app.monitors();
  if (!monitors || monitors->empty()) return true;
  for (const auto& m : *monitors) {
    const double left = m.position.x;
    const double top = m.position.y;
    if (left <= x + 16 && top <= y + 16 && x < left + m.size.width && y < top + m.size.height) return true;
  }
  return false;
}

// Uses the primary monitor's bottom-right divided by the main scale, less the size, 24 on the
// right and 64 at the bottom, with each value at least 24. A 1920x1080 monitor at (0, 0) with s =
// 1 gives (1790, 916); with no primary monitor the result is (900, 560).
platform::LogicalPosition default_companion_position(const platform::AppHandle& app) {
  const double s = main_scale(app);
  auto primary = app.primary_monitor();
  if (!primary || !primary->has_value()) return {900, 560};
  const auto& m = **primary;
  const double x = std::max((m.position.x + static_cast<double>(m.size.width)) / s - kWidth - 24, 24.0);
  const double y = std::max((m.position.y + static_cast<double>(m.size.height)) / s - kHeight - 64, 24.0);
  return {x, y};
}

// Settings are loaded here only for the log. Reuse or creation depends only on whether a window
// with the companion label exists.
Status show_nubbo_companion_window(const platform::AppHandle& app) {
  platform::log::info(kTarget, "[nubbo-companion] show_nubbo_companion_window called");
  auto settings = load_companion_settings(app);
  platform::log::info(kTarget, "[nubbo-companion] loaded settings: enabled={}, saved x={}, saved y={}",
                      settings->enabled, optional_text(settings->x), optional_text(settings->y));
  if (auto window = app.get_window(kCompanionLabel)) return reuse_companion(app, *window);
  return create_companion(app);
}

}  // namespace quorlin::windowing
