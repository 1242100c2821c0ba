/*
 * Routes window events for the companion window and for focus windows; events of every other
 * window are ignored. Companion moves record an anchor point, and its close request disables it.
 * Focus-window moves and resizes record bounds unless the label is in RESTORING_FOCUS_WINDOWS, so
 * geometry applied during a restore is not saved back. A focus window's close request drops its
 * records.
 */
#include "windowing/window_events.h"

#include "windowing/companion.h"
#include "windowing/focus_window_store.h"
#include "windowing/focus_windows.h"
#include "windowing/service.h"

namespace quorlin::windowing {

namespace {

// rfind starting at position 0 acts as a prefix test for "focus-".
bool is_focus_window(const std::string& label) { return label.rfind("focus-", 0) == 0; }

void companion_close_requested(const platform::Window& window, const platform::WindowEvent& event) {
  const auto app = window.app();
  // Closing the companion disables it; the window is hidden, not destroyed,
  // and the next show reuses it.
  if (event.close) event.close->prevent();
  (void)save_companion_enabled(app, false);
  (void)app.emit("nubbo-companion-disabled", nullptr);
  // The visibility event is sent only when the hide succeeded.
  if (window.hide()) (void)app.emit_to(kCompanionLabel, "desktop:presentation-visibility", false);
}

}  // namespace

void handle_window_event(const platform::Window& window, const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  const std::string& label = window.label();
  const auto app = window.app();
  if (label == kCompanionLabel) {
    if (event.kind == Kind::Moved) {
      auto size = window.outer_size();
      // The anchor is the bottom centre of the outer frame: position (100, 200) with size 300 by
      // 400 gives (250, 600).
      if (!size) return;
      (void)save_companion_anchor(app, event.position.x + size->width * 0.5,
                                  event.position.y + static_cast<double>(size->height));
    } else if (event.kind == Kind::CloseRequested) {
      companion_close_requested(window, event);
    }
    return;
  }
  if (!is_focus_window(label)) return;
  switch (event.kind) {
    case Kind::Resized: {
      if (RESTORING_FOCUS_WINDOWS.contains(label)) return;
      auto position = window.outer_position();
      if (!position) return;
      (void)save_focus_window_bounds(app, label, position->x, position->y, event.size.width, event.size.height);
      return;
    }
    case Kind::Moved: {
      if (RESTORING_FOCUS_WINDOWS.contains(label)) return;
      auto size = window.inner_size();
      if (!size) return;
      (void)save_focus_window_bounds(app, label, event.position.x, event.position.y, size->width, size->height);
      return;
    }
    // The close is not prevented here; the window's stored records are removed and any failure is
    // ignored.
    case Kind::CloseRequested:
      (void)remove_focus_window_records(app, label);
      return;
    default:
      return;
  }
}

}  // namespace quorlin::windowing
