#include "lib/facilities.h"

#include <fmt/format.h>

namespace quorlin::shell {

bool PendingFacility::handle(const std::string& command, const platform::CommandCall& call) {
  call.reject(fmt::format("{}|{} is not available yet", name_, command));
  return true;
}

void register_facilities(const platform::AppHandle& app) {
  for (const auto& name : facility_order()) app.register_facility(std::make_shared<PendingFacility>(name));
}

}  // namespace quorlin::shell
