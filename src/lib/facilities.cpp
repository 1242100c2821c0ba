/*
 * Registers one facility for every name in facility_order, then in core_module_order. A name with
 * a factory in the table gets a freshly built facility; any other name gets an UngrantedFacility,
 * which refuses each call. The table sets no order; registration follows the two lists.
 */
#include "lib/facilities.h"

#include <functional>
#include <map>

#include "lib/facilities/all.h"
#include "manifest/access_record.h"

namespace quorlin::shell {

// The command name is ignored: the refusal text comes from the call's own name, and true reports
// the call as handled.
bool UngrantedFacility::handle(const std::string&, const platform::CommandCall& call) {
  call.reject(manifest::acl_refusal_message(call.name()));
  return true;
}

void register_facilities(const platform::AppHandle& app) {
  using Make = std::function<std::shared_ptr<platform::Facility>()>;
  // Of the listed names, only "single-instance" and "store" have no entry here, so those two
  // become UngrantedFacility.
  const std::map<std::string, Make> built = {
      {"updater", facilities::make_updater_facility},
      {"deep-link", facilities::make_deep_link_facility},
      {"dialog", facilities::make_dialog_facility},
      {"notification", facilities::make_notification_facility},
      {"tray", facilities::make_tray_facility},
      {"fs", facilities::make_fs_facility},
      {"opener", facilities::make_opener_facility},
      {"process", facilities::make_process_facility},
      {"sql", facilities::make_sql_facility},
      {"app", facilities::make_app_facility},
      {"event", facilities::make_event_facility},
      {"image", facilities::make_image_facility},
      {"menu", facilities::make_menu_facility},
      {"path", facilities::make_path_facility},
      {"resources", facilities::make_resources_facility},
      {"webview", facilities::make_webview_facility},
      {"window", facilities::make_window_facility},
  };
  auto add = [&](const std::string& name) {
    auto it = built.find(name);
    // Each factory runs once per name, so every registration holds its own instance.
    app.register_facility(it != built.end() ? it->second() : std::make_shared<UngrantedFacility>(name));
  };
  // Facilities go before the core modules.
  for (const auto& name : facility_order()) add(name);
  for (const auto& name : core_module_order()) add(name);
}

}  // namespace quorlin::shell
