#include "lib/launch.h"

#include "platform/deep_link.h"

namespace quorlin::shell {

Result<platform::SingleInstance::Role> claim_launch(const platform::AppHandle& app,
                                                    const platform::LaunchRequest& launch) {
  Result<platform::SingleInstance::Role> role = platform::SingleInstance::Role::kPrimary;
  if (auto single = app.try_state<platform::SingleInstance>()) role = single->claim(launch);
  if (role && *role == platform::SingleInstance::Role::kPrimary) {
    if (auto links = app.try_state<platform::DeepLinks>()) links->take_launch_links(launch.args);
  }
  return role;
}

}  // namespace quorlin::shell
