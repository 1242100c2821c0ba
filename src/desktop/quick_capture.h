// The system-wide quick-capture shortcut (Control+Shift+K): brings the main
// window forward and asks its page to open quick capture.
#pragma once

#include "platform/app.h"
#include "platform/global_shortcut.h"

namespace quorlin::desktop {

// Control+Shift+K, written "CommandOrControl+Shift+K" in log lines.
const platform::Shortcut& quick_capture_shortcut();

// The shortcut's handler: a press logs, shows the main window and emits
// quick-capture to `main`; a release does nothing.
void handle_quick_capture(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                          platform::KeyState state);

}  // namespace quorlin::desktop
