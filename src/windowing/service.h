// The window-management operations behind the web interface's commands and
// the start-up tasks: window-state stores, Settings, popups, workspace and
// focus windows, and the companion. The main window lives in main_window.h;
// the window-event handler in window_events.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "util/json.h"
#include "util/result.h"
#include "windowing/main_window.h"

namespace quorlin::windowing {

// One remembered focus window.
struct FocusWindowConfig {
  std::string id;  // the window label
  std::string path;
  std::string title;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};
// {"id","path","title","x","y","width","height"}; missing bounds are null.
void write_json(json::Writer& w, const FocusWindowConfig& config);

// The stored `x`/`y` are the top-left corner of older files (read only).
struct CompanionSettings {
  bool enabled = false;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
};
// {"enabled","x","y"}
void write_json(json::Writer& w, const CompanionSettings& settings);

// ---- main-window store ----
Result<std::optional<std::string>> load_main_window_path(const platform::AppHandle& app);
Status save_main_window_path(const platform::AppHandle& app, const std::string& path);
// Writes `update_restart_path`; used by save_update_restart_path and by the
// native update installation.
Status write_update_restart_path(const platform::AppHandle& app, const std::string& path);
Status save_update_restart_path(const platform::AppHandle& app, const std::string& path);
Result<std::optional<std::string>> take_update_restart_path(const platform::AppHandle& app);

// ---- focus-window store ----
Result<std::vector<FocusWindowConfig>> load_focus_windows(const platform::AppHandle& app);
Status save_focus_windows(const platform::AppHandle& app, const std::vector<FocusWindowConfig>& windows);
Status upsert_focus_window(const platform::AppHandle& app, const FocusWindowConfig& config);
Status save_focus_window_bounds(const platform::AppHandle& app, const std::string& window_id, std::int32_t x,
                                std::int32_t y, std::uint32_t width, std::uint32_t height);
Status update_focus_window_bounds(const platform::AppHandle& app, const std::string& window_id, std::int32_t x,
                                  std::int32_t y, std::uint32_t width, std::uint32_t height);
Status remove_focus_window(const platform::AppHandle& app, const std::string& window_id);

// ---- organisation slug ----
Status sync_organization_slug(const platform::AppHandle& app, const std::string& slug);
Result<std::optional<std::string>> get_synced_organization_slug(const platform::AppHandle& app);

// ---- companion ----
Status save_companion_anchor(const platform::AppHandle& app, double x, double y);
Status save_companion_enabled(const platform::AppHandle& app, bool enabled);
Result<CompanionSettings> load_companion_settings(const platform::AppHandle& app);
Status show_nubbo_companion_window(const platform::AppHandle& app);
Status show_nubbo_companion(const platform::AppHandle& app);
Status hide_nubbo_companion(const platform::AppHandle& app, std::optional<bool> should_disable);
Status set_nubbo_companion_enabled(const platform::AppHandle& app, bool enabled);
Status set_nubbo_companion_geometry(const platform::AppHandle& app, double width, double height, double x, double y);
// The start-up task: after `delay`, restores the companion when it is enabled.
void schedule_companion_restore(const platform::AppHandle& app, platform::Duration delay);

// ---- windows ----
// Main thread (the command and the application menu).
Status open_settings_window(const platform::AppHandle& app);
Status open_about_window(const platform::AppHandle& app);
// These run as tasks.
Status open_oauth_window(const platform::AppHandle& app, const std::string& auth_url,
                         const std::string& callback_url_pattern);
Status open_popup_window(const platform::AppHandle& app, const std::string& url,
                         const std::optional<std::string>& title);
Status open_internal_window(const platform::AppHandle& app, const std::string& path,
                            const std::optional<std::string>& title);
Result<std::string> open_workspace_window(const platform::AppHandle& app, const std::string& context_key,
                                          const std::string& path, const std::string& title);
Result<std::string> open_focus_window(const platform::AppHandle& app, const std::string& path,
                                      const std::string& title);
Result<std::uint32_t> restore_focus_windows(const platform::AppHandle& app);

}  // namespace quorlin::windowing
