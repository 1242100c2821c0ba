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
std::shared_ptr<TableFacility> make_path_facility();
std::shared_ptr<TableFacility> make_resources_facility();
std::shared_ptr<TableFacility> make_webview_facility();
std::shared_ptr<TableFacility> make_window_facility();

// The registered facilities.
std::shared_ptr<TableFacility> make_fs_facility();
std::shared_ptr<TableFacility> make_process_facility();
std::shared_ptr<TableFacility> make_sql_facility();

}  // namespace quorlin::shell::facilities

namespace quorlin::shell::facilities {

// The folder a BaseDirectory name stands for ("AppData", "Home", "Document",
// ...); CallError "unknown base directory: {}" for any other name.
std::filesystem::path base_directory(const platform::AppHandle& app, std::string_view name);

}  // namespace quorlin::shell::facilities
