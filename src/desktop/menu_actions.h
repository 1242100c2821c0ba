// The actions of the application menu's own items: About, Check for
// Updates, Settings, Clear App Data, Reload, Toggle Developer Tools, New
// Window, Documentation and Report an Issue. handle_menu_event (service.h)
// dispatches on the item id; the background actions are below.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace quorlin::desktop {

// Tasks on the runtime; each logs its own failure. (The update check's task,
// menu_update_check_task, is in update_native.h.)
void open_new_window_from_menu(const platform::AppHandle& app);
void open_help_center(const platform::AppHandle& app);
void open_feedback_form(const platform::AppHandle& app);

}  // namespace quorlin::desktop
