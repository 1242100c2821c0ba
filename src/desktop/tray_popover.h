// The quick-tasks popover: a frameless, always-on-top window `tray-popover`
// on the page /tray-tasks, created on first use and afterwards only shown
// and hidden. TRAY_POPOVER_VISIBLE (tray_state.h) tells which it was last.
// It goes centred under the point it is asked for, kept wholly on the work
// area of that point's monitor (popover_placement.h).
#pragma once

#include "platform/app.h"
#include "platform/window.h"

namespace quorlin::desktop {

inline constexpr const char* kTrayPopoverLabel = "tray-popover";

// The popover window's own listener: a close request or a loss of focus
// hides it; gaining focus tells the pages "tray-popover-shown".
void handle_tray_popover_window_event(const platform::AppHandle& app, const platform::WindowEvent& event);

}  // namespace quorlin::desktop
