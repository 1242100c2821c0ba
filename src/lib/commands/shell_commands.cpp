/*
 * Answers the shell gives itself, with no service behind them: fixed values for spelling, glass
 * support and caption model status, and the tray popover flag as currently stored. The last two
 * calls show the main window or restart the application.
 */
#include "lib/commands/shell_commands.h"

#include "desktop/tray_state.h"
#include "platform/log.h"
#include "windowing/main_window.h"

namespace quorlin::shell::commands {

std::vector<desktop::SpellcheckIssue> check_spelling(const std::vector<desktop::SpellcheckBlock>&) { return {}; }

bool is_tray_popover_visible() { return desktop::TRAY_POPOVER_VISIBLE.load(); }

bool native_glass_supported() { return false; }

recording::CaptionModelStatus recording_caption_model_status(const platform::AppHandle&) {
  // Always reports the caption model as unavailable with the status text "absent", whatever the
  // application holds.
  return recording::CaptionModelStatus{false, "absent"};
}

void frontend_boot_ready(const platform::AppHandle& app) {
  platform::log::info("app_lib", "Frontend boot ready — showing main window");
  windowing::show_main_window(app);
}

binding::NoAnswer relaunch_after_update(const platform::AppHandle& app) {
  app.restart();
  return {};
}

}  // namespace quorlin::shell::commands
