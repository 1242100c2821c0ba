// The update check that the user starts (the command and the menu item): one
// at a time, its outcome told in message dialogs, an accepted update handed
// to the installation.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::desktop {

// True from the start of a native check until it has its outcome.
extern std::atomic<bool> NATIVE_UPDATE_CHECK_RUNNING;

// The release notes as the offer dialog shows them: the first 700
// characters, trimmed of Unicode white space at both ends.
std::string update_notes_text(const std::optional<std::string>& notes);
// The offer dialog's message.
std::string update_offer_message(const std::string& offered, const std::string& current,
                                 const std::optional<std::string>& notes);

// Error dialog "Quorlin Update" with one OK button; does not wait.
void show_update_error_dialog(const platform::AppHandle& app, std::string message);

// The menu item's task: runs the check and logs a failure of it.
void menu_update_check_task(const platform::AppHandle& app);

}  // namespace quorlin::desktop
