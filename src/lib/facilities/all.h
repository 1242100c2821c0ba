// The facilities that answer the pages' "plugin:<facility>|<command>" calls.
// docs/page-interface.md lists every command with its arguments and answer.
#pragma once

#include <memory>

#include "lib/facilities/kit.h"

namespace quorlin::shell::facilities {

// The framework's own modules.
std::shared_ptr<TableFacility> make_app_facility();
std::shared_ptr<TableFacility> make_event_facility();
std::shared_ptr<TableFacility> make_image_facility();
std::shared_ptr<TableFacility> make_menu_facility();
std::shared_ptr<TableFacility> make_path_facility();
std::shared_ptr<TableFacility> make_resources_facility();
std::shared_ptr<TableFacility> make_tray_facility();
std::shared_ptr<TableFacility> make_webview_facility();
std::shared_ptr<TableFacility> make_window_facility();

// The registered facilities.
std::shared_ptr<TableFacility> make_deep_link_facility();
std::shared_ptr<TableFacility> make_dialog_facility();
std::shared_ptr<TableFacility> make_fs_facility();
// What an fs read answers at most: a line of this many bytes, a folder
// listing of this many entries. A whole file (read_file, read_text_file) is
// bounded by the pages' memory budget instead (fs_read_max_bytes).
inline constexpr std::size_t kFsReadMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kFsDirMaxEntries = 65536;
// How much a file may grow while it is read whole.
inline constexpr std::size_t kFsReadGrowth = 64 * 1024;
// What a whole read leaves of the pages' budget for the call itself and the
// small requests beside it.
inline constexpr std::size_t kFsReadHeadroom = 1024 * 1024;
// A whole file is read and written this much at a time.
inline constexpr std::size_t kFsPiece = 4 * 1024 * 1024;
// The largest file read_file and read_text_file read whole: it, with room
// for the growth, fits the pages' budget less the headroom.
std::size_t fs_read_max_bytes();
std::shared_ptr<TableFacility> make_notification_facility();
std::shared_ptr<TableFacility> make_opener_facility();
std::shared_ptr<TableFacility> make_process_facility();
std::shared_ptr<TableFacility> make_sql_facility();
std::shared_ptr<TableFacility> make_updater_facility();

}  // namespace quorlin::shell::facilities

namespace quorlin::shell::facilities {

// The folder a BaseDirectory name stands for ("AppData", "Home", "Document",
// ...); CallError "unknown base directory: {}" for any other name.
std::filesystem::path base_directory(const platform::AppHandle& app, std::string_view name);

// `path` normalised and its links resolved, when the file-system scope admits
// both forms; CallError "forbidden path: {path}" otherwise.
std::filesystem::path scoped_path(const platform::AppHandle& app, const std::string& path);

// Tells the page that made a menu item that it was activated (menu events of
// the application's own items pass untouched).
void menu_item_activated(const platform::AppHandle& app, const platform::MenuEvent& event);

// The window's page went (its document changed, its web process ended) or,
// with `destroyed`, the window was. Its waiting calls that only read are
// dropped, each answered "the page that called {command} has gone"; its
// waiting writes still run (PageLanes::page_gone). Then what the gone
// document held is let go: its open files, line readers and images, or,
// for a destroyed window, everything its pages held (menus, tray icons and
// update records too). A menu set as a window's or the application's menu
// or a tray icon stays shown while the window lives.
void page_gone(const platform::AppHandle& app, const std::string& label, bool destroyed);

}  // namespace quorlin::shell::facilities
