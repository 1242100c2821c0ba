// The application's commands, one row each: name, operation, then the
// parameters in reading order (supplied ones first, then the named arguments
// with their JSON names and kinds). The template arguments give the thread
// and the reply kind; a reply kind that does not fit the operation's result
// does not compile.
#include <unordered_map>

#include "attachments/picker.h"
#include "desktop/service.h"
#include "lib/commands/binding.h"
#include "lib/commands/command_table.h"
#include "lib/commands/shell_commands.h"
#include "lib/commands/vault_commands.h"
#include "recording/mod.h"
#include "recording/service.h"
#include "windowing/main_window.h"
#include "windowing/service.h"

namespace quorlin::shell::commands {
namespace {

using namespace binding;
namespace rec = recording;
namespace win = windowing;
namespace desk = desktop;

// Short aliases so each row reads row<Main, …> or row<Task, …>. A Main row is run and answered
// inside dispatch_command; a Task row is handed to the async runtime, and dispatch returns before
// it answers.
constexpr Thread Main = Thread::Main;
constexpr Thread Task = Thread::Task;

// Builds every row once; command_table keeps the result, and find_command indexes it. When two
// rows share a name, only the first is reachable, because the name index uses emplace and keeps
// the first entry.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  // 65 is exactly the number of rows pushed below, so filling never reallocates. A row added
  // without raising it only costs one reallocation, because no element pointers are taken before
  // the vector is complete.
  t.reserve(65);

  // ---- window management ----
  t.push_back(row<Main, Reply::Null>("open_settings_window", win::open_settings_window, app));
  // The first Task row: the String answer reaches the frontend from the runtime when
  // open_new_window finishes, not from the dispatcher.
  t.push_back(row<Task, Reply::String>("open_new_window", win::open_new_window, app));
  // After the operation come its parameters in reading order. app is supplied from the call;
  // str("authUrl") reads the camelCase member authUrl as a required string, and opt_str accepts a
  // string or null.
  t.push_back(row<Task, Reply::Null>("open_oauth_window", win::open_oauth_window, app,
                                     str("authUrl"), str("callbackUrlPattern")));
  t.push_back(row<Task, Reply::Null>("open_popup_window", win::open_popup_window, app,
                                     str("url"), opt_str("title")));
  t.push_back(row<Task, Reply::Null>("open_internal_window", win::open_internal_window, app,
                                     str("path"), opt_str("title")));
  t.push_back(row<Task, Reply::String>("open_workspace_window", win::open_workspace_window, app,
                                       str("contextKey"), str("path"), str("title")));
  t.push_back(row<Task, Reply::String>("open_focus_window", win::open_focus_window, app,
                                       str("path"), str("title")));
  t.push_back(row<Task, Reply::Integer>("restore_focus_windows", win::restore_focus_windows, app));
  // The command name is what the frontend sends and need not match the operation:
  // get_focus_windows calls load_focus_windows.
  t.push_back(row<Main, Reply::List>("get_focus_windows", win::load_focus_windows, app));
  t.push_back(row<Main, Reply::Null>("remove_focus_window", win::remove_focus_window, app,
                                     str("windowId")));
  // Position and size use different kinds: x and y are signed 32-bit, so they may be negative,
  // while width and height are read as unsigned 32-bit.
  t.push_back(row<Main, Reply::Null>("update_focus_window_bounds", win::update_focus_window_bounds, app,
                                     str("windowId"), i32("x"), i32("y"), u32("width"), u32("height")));
  t.push_back(row<Main, Reply::OptionalString>("get_main_window_path", win::load_main_window_path, app));
  t.push_back(row<Main, Reply::Null>("save_main_window_path", win::save_main_window_path, app,
                                     str("path")));
  t.push_back(row<Main, Reply::Null>("save_update_restart_path", win::save_update_restart_path, app,
                                     str("path")));
  // OptionalString answers with a JSON string, or null when the operation yields no path.
  t.push_back(row<Main, Reply::OptionalString>("take_update_restart_path", win::take_update_restart_path, app));
  t.push_back(row<Main, Reply::Null>("sync_organization_slug", win::sync_organization_slug, app,
                                     str("slug")));
  t.push_back(row<Main, Reply::OptionalString>("get_synced_organization_slug", win::get_synced_organization_slug,
                                               app));
  t.push_back(row<Main, Reply::Null>("show_nubbo_companion", win::show_nubbo_companion, app));
  t.push_back(row<Main, Reply::Null>("hide_nubbo_companion", win::hide_nubbo_companion, app,
                                     opt_bool("shouldDisable")));
  t.push_back(row<Main, Reply::Null>("set_nubbo_companion_enabled", win::set_nubbo_companion_enabled, app,
                                     boolean("enabled")));
  // Record answers a JSON object whose member order is fixed, not sorted.
  t.push_back(row<Main, Reply::Record>("get_nubbo_companion_settings", win::load_companion_settings, app));
  // Companion geometry arrives as floats through number(), unlike the integer bounds of focus
  // windows.
  t.push_back(row<Main, Reply::Null>("set_nubbo_companion_geometry", win::set_nubbo_companion_geometry, app,
                                     number("width"), number("height"), number("x"), number("y")));

  // ---- credential vault ----
  t.push_back(row<Main, Reply::Record>("credential_store_read", credential_store_read, app));
  // The credential rows answer Record with the vault's JSON text as produced. object("data")
  // passes any JSON object through as nlohmann::json.
  t.push_back(row<Main, Reply::Record>("credential_store_write", credential_store_write, app,
                                       opt_str("expectedRevision"), object("data")));
  t.push_back(row<Main, Reply::Record>("credential_account_removal_begin", credential_account_removal_begin, app,
                                       opt_str("expectedRevision"), str("accountId"), opt_str("loginFamilyId"),
                                       str("operationId")));
  // The removal is two commands linked by the same operationId: begin, then complete.
  t.push_back(row<Main, Reply::Record>("credential_account_removal_complete", credential_account_removal_complete,
                                       app, str("operationId")));

  // ---- meeting recording ----
  t.push_back(row<Main, Reply::Record>("recording_start", rec::recording_start, app, manager,
                                       opt_record<rec::StartOptions>("options")));
  // Stopping runs as a task, while starting runs inside the dispatcher.
  t.push_back(row<Task, Reply::Record>("recording_stop", rec::recording_stop, app, manager));
  // These lambdas fix the worker command, so the row's only parameter is the supplied manager.
  // That manager is taken from the application's managed RecordingManager.
  t.push_back(row<Main, Reply::Null>(
      "recording_pause", [](rec::RecordingManager& m) { return rec::send_worker_command(m, rec::Pause{}); },
      manager));
  t.push_back(row<Main, Reply::Null>(
      "recording_resume", [](rec::RecordingManager& m) { return rec::send_worker_command(m, rec::Resume{}); },
      manager));
  // The same pattern, but here the lambda also takes the boolean read from enabled and forwards it
  // in SetLiveCaptions.
  t.push_back(row<Main, Reply::Null>(
      "recording_set_live_captions",
      [](rec::RecordingManager& m, bool enabled) {
        return rec::send_worker_command(m, rec::SetLiveCaptions{enabled});
      },
      manager, boolean("enabled")));
  // Takes only the manager, no app. A null or missing summaryTemplate reaches the operation as an
  // empty optional.
  t.push_back(row<Main, Reply::Null>("recording_update_template", rec::recording_update_template, manager,
                                     opt_str("summaryTemplate")));
  t.push_back(row<Main, Reply::Null>("recording_update_link", rec::recording_update_link, manager,
                                     opt_str("moduleType"), opt_str("moduleId")));
  t.push_back(row<Main, Reply::Record>("recording_get_state", rec::recording_get_state, manager));
  t.push_back(row<Main, Reply::List>("recording_list_local", rec::recording_list_local, app, manager));
  t.push_back(row<Main, Reply::Null>("recording_delete_local", rec::recording_delete_local, app, manager,
                                     str("id")));
  t.push_back(row<Task, Reply::Null>("recording_upload", rec::recording_upload, app, manager,
                                     str("id"), record<rec::UploadAuth>("auth")));
  // A row with no parameters: the binding reads nothing from the call before invoking the
  // operation.
  t.push_back(row<Main, Reply::Record>("recording_get_support", rec::recording_get_support));
  t.push_back(row<Main, Reply::Record>("recording_check_permissions", rec::recording_check_permissions));
  t.push_back(row<Main, Reply::List>("recording_list_mic_devices", rec::recording_list_mic_devices, app));
  t.push_back(row<Main, Reply::String>("recording_system_audio_status", rec::recording_system_audio_status));
  t.push_back(row<Task, Reply::String>("recording_request_system_audio", rec::recording_request_system_audio));
  // Permission requests run as tasks and answer with a status string once the operation returns.
  t.push_back(row<Task, Reply::String>("recording_request_screen_permission",
                                       rec::recording_request_screen_permission, app));
  t.push_back(row<Task, Reply::String>("recording_request_mic_permission", rec::recording_request_mic_permission,
                                       app));
  t.push_back(row<Main, Reply::Null>("recording_open_privacy_settings", rec::recording_open_privacy_settings,
                                     str("pane")));
  t.push_back(row<Task, Reply::Record>("recording_detect_meeting", rec::recording_detect_meeting));
  t.push_back(row<Task, Reply::Null>("recording_caption_model_download", rec::recording_caption_model_download,
                                     app));

  // ---- desktop integration ----
  t.push_back(row<Main, Reply::Null>("set_tray_title", desk::set_tray_title, app, opt_str("title")));
  // The badge count is a signed 32-bit integer, and this operation needs neither app nor window.
  t.push_back(row<Main, Reply::Null>("set_badge_count", desk::set_badge_count, i32("count")));
  t.push_back(row<Main, Reply::Null>("clear_badge_count", desk::clear_badge_count));
  t.push_back(row<Main, Reply::Null>("update_badge_count", desk::update_badge_count));
  t.push_back(row<Main, Reply::Null>("notify_with_link", desk::notify_with_link, app,
                                     str("notificationId"), str("title"), opt_str("body"), opt_str("icon"),
                                     opt_str("sound")));
  // window is the window holding the calling web view. The four numbers place the sheet.
  t.push_back(row<Main, Reply::Null>("show_share_sheet", desk::show_share_sheet, window,
                                     str("url"), number("x"), number("y"), number("width"), number("height")));
  // Needs both the app and the calling web view. The list of picked files is answered from the
  // runtime.
  t.push_back(row<Task, Reply::List>("pick_attachment_files", attachments::pick_attachment_files, app,
                                     webview));
  t.push_back(row<Main, Reply::Null>("open_windows_app_menu", desk::open_windows_app_menu, window,
                                     number("x"), number("y")));
  t.push_back(row<Main, Reply::Null>("set_windows_menu_bar_visible", desk::set_windows_menu_bar_visible, window,
                                     boolean("visible")));
  t.push_back(row<Main, Reply::Null>("show_tray_popover_command", desk::show_tray_popover_command, app));
  t.push_back(row<Main, Reply::Null>("hide_tray_popover_command", desk::hide_tray_popover_command, app));
  t.push_back(row<Task, Reply::Null>("check_for_updates_native", desk::check_for_updates_native, app));

  // ---- answered in the shell ----
  t.push_back(row<Main, Reply::List>("check_spelling", check_spelling, list<desk::SpellcheckBlock>("blocks")));
  t.push_back(row<Main, Reply::Bool>("is_tray_popover_visible", is_tray_popover_visible));
  t.push_back(row<Main, Reply::Bool>("native_glass_supported", native_glass_supported));
  t.push_back(row<Main, Reply::Record>("recording_caption_model_status", recording_caption_model_status, app));
  t.push_back(row<Main, Reply::Null>("frontend_boot_ready", frontend_boot_ready, app));
  // Reply::Never pairs with binding::NoAnswer: the application restarts and the call is never
  // answered.
  t.push_back(row<Main, Reply::Never>("relaunch_after_update", relaunch_after_update, app));

  return t;
}

}  // namespace

// Function-local static: the table is built on the first call, with initialisation that C++ runs
// exactly once even under concurrent first calls. The span then views that vector for the rest of
// the program.
std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Exact byte comparison: "Recording_start" or "recording_start " finds nothing, and
// dispatch_command then returns false. Keys are string_views of the rows' literal names, so they
// stay valid for the program's life.
const CommandSpec* find_command(std::string_view name) {
  // Built once from the already complete static table. Pointers into it therefore never dangle.
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const CommandSpec& spec : command_table()) map.emplace(spec.name, &spec);
    return map;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace quorlin::shell::commands
