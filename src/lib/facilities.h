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

// A facility whose commands this build does not carry yet: every command of
// it is answered with "{facility}|{command} is not available yet".
class PendingFacility final : public platform::Facility {
 public:
  explicit PendingFacility(std::string name) : name_(std::move(name)) {}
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

// Registers the ten facilities in order, then the core modules.
void register_facilities(const platform::AppHandle& app);

}  // namespace quorlin::shell
