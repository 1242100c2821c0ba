// The framework facilities the application registers, in their fixed order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace quorlin::shell {

// The registration order: single instance first.
inline const std::vector<std::string>& facility_order() {
  static const std::vector<std::string> order = {"single-instance", "updater", "notification", "dialog", "fs",
                                                 "process",         "opener",  "store",        "sql",    "deep-link"};
  return order;
}

// A facility of which the access record grants pages no command (the
// key-value store and the single instance, which the program uses itself).
// Admission refuses every call of it before it gets here; should one arrive
// all the same, it is refused with the same text:
// "Command plugin:{facility}|{command} not allowed by ACL".
class UngrantedFacility final : public platform::Facility {
 public:
  explicit UngrantedFacility(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(const std::string& command, const platform::CommandCall& call) override;

 private:
  std::string name_;
};

// The framework's own modules, which answer pages beside the facilities.
inline const std::vector<std::string>& core_module_order() {
  static const std::vector<std::string> order = {"app",       "event", "image",   "menu",  "path",
                                                 "resources", "tray",  "webview", "window"};
  return order;
}

// Registers the ten facilities in order, then the core modules; a name with
// no facility of its own gets an UngrantedFacility.
void register_facilities(const platform::AppHandle& app);

}  // namespace quorlin::shell
