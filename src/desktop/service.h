// The desktop-integration operations behind the web interface's commands and
// the start-up wiring: tray and popover, menu, badge and notifications, share
// sheet, attachment picker, quick capture, deep links, second launches and
// updates, with the spell-check command's types.
//
// The bodies live beside this file, one concept each: spellcheck.cpp,
// tray.cpp and tray_popover.cpp, notifications.cpp (badge, notifications and
// the tray title), menu_actions.cpp, share_sheet.cpp, quick_capture.cpp,
// deep_links.cpp (deep links and second launches) and update_native.cpp; the
// attachment picker lives in src/attachments. Operations that answer a page
// fail with one user-facing message; those that answer nothing log their
// failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray_state.h"
#include "platform/app.h"
#include "platform/tray.h"
#include "util/json.h"
#include "util/result.h"

namespace quorlin::desktop {

// ---- spell check ----

// One block of text to check: an object {"id","text"} or an array [id, text].
struct SpellcheckBlock {
  std::string id;
  std::string text;
};
const json::Record<SpellcheckBlock>& json_record(json::Tag<SpellcheckBlock>);

// One misspelt word of a block.
struct SpellcheckIssue {
  std::string block_id;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string word;
  std::vector<std::string> suggestions;
};
// {"blockId","start","length","word","suggestions"}
void write_json(json::Writer& w, const SpellcheckIssue& issue);

// ---- tray and popover ----

// The tray icon, kept as managed application state once created.
struct TrayIcon {
  std::shared_ptr<platform::TrayIcon> icon;
};
Result<std::shared_ptr<TrayIcon>> create_tray_icon(const platform::AppHandle& app);
Status set_tray_title(const platform::AppHandle& app, const std::optional<std::string>& title);
// Opens, or toggles, the popover under a point in physical screen pixels.
Status show_tray_popover(const platform::AppHandle& app, double x, double y);
// The command: the popover at the fixed point (500, 30).
Status show_tray_popover_command(const platform::AppHandle& app);
Status hide_tray_popover_command(const platform::AppHandle& app);

// ---- badge and notifications ----
Status set_badge_count(std::int32_t count);
Status clear_badge_count();
Status update_badge_count();
Status notify_with_link(const platform::AppHandle& app, const std::string& notification_id, const std::string& title,
                        const std::optional<std::string>& body, const std::optional<std::string>& icon,
                        const std::optional<std::string>& sound);

// ---- menu (the menu itself: app_menu.h) ----
// The application's menu-event listener.
void handle_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event);
Status open_windows_app_menu(const platform::Window& window, double x, double y);
Status set_windows_menu_bar_visible(const platform::Window& window, bool visible);

// ---- share sheet and attachments ----
Status show_share_sheet(const platform::Window& window, const std::string& url, double x, double y, double width,
                        double height);
// The attachment picker: attachments/picker.h.

// ---- quick capture, deep links, second launch ----
// Adds the global-shortcut facility and registers Control+Shift+K
// (quick_capture.h); failures are logged only.
void register_quick_capture_shortcut(const platform::AppHandle& app);
// The listener of "deep-link://new-url".
void handle_deep_link(const platform::AppHandle& app, const platform::OrderedJson& payload);
// The single-instance callback: the second launch's arguments (program path
// first) and working folder.
void handle_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);

// ---- updates (the periodic check: update_check.h) ----
// Shows the outcome in dialogs; returns once the outcome's dialog is asked
// for (update_native.h).
Status run_native_update_check(const platform::AppHandle& app);
// Runs as a task.
Status check_for_updates_native(const platform::AppHandle& app);

}  // namespace quorlin::desktop
