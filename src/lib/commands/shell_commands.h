// The commands whose answer the shell gives itself.
#pragma once

#include <vector>

#include "desktop/service.h"
#include "lib/commands/binding.h"
#include "platform/app.h"
#include "recording/service.h"

namespace quorlin::shell::commands {

// Reads nothing of the blocks; no checker runs on this platform.
std::vector<desktop::SpellcheckIssue> check_spelling(const std::vector<desktop::SpellcheckBlock>& blocks);
bool is_tray_popover_visible();
bool native_glass_supported();
recording::CaptionModelStatus recording_caption_model_status(const platform::AppHandle& app);
// Logs and shows the main window.
void frontend_boot_ready(const platform::AppHandle& app);
// Restarts the application; the call stays unanswered.
binding::NoAnswer relaunch_after_update(const platform::AppHandle& app);

}  // namespace quorlin::shell::commands
