// The application's one window-event listener: it keeps the focus windows'
// bounds and the companion's anchor in their stores, removes a closed focus
// window's record, and turns closing the companion into disabling and
// hiding it. It logs nothing and drops every error.
#pragma once

#include "platform/app.h"

namespace quorlin::windowing {

void handle_window_event(const platform::Window& window, const platform::WindowEvent& event);

}  // namespace quorlin::windowing
