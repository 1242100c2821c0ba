// The scripts every page of the application receives right after the
// transport (window.__QUORLIN_IPC__): the global interface
// window.__QUORLIN__, then one script per facility, in this order: deep
// link, dialog, file system, global shortcut, log, notification, opener,
// process, SQL, key-value store, updater. The notification, dialog and
// opener scripts also replace the page's Notification, alert and confirm,
// and open new-window links through the opener.
#pragma once

#include <string_view>
#include <vector>

namespace quorlin::platform {

struct PageScript {
  std::string_view name;  // "core", "deep_link", ...
  std::string_view text;
};

// The twelve scripts, in injection order; the texts live for the whole run.
const std::vector<PageScript>& page_scripts();

}  // namespace quorlin::platform
