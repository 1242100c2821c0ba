/*
 * Wires the per-user Unix-socket single instance into the application and settles each launch
 * against it. claim_launch asks the installed SingleInstance for a role and treats a missing
 * facility as primary. Only a successful kPrimary passes the launch arguments on to the DeepLinks
 * facility. launch_refused reads the same facility after a failed claim, so a running but
 * unreachable instance can be told apart from no instance at all.
 */
#include "lib/launch.h"

#include "platform/deep_link.h"
#include "platform/linux/unix_single_instance.h"

namespace quorlin::shell {

std::shared_ptr<platform::UnixSocketSingleInstance> user_single_instance(const std::string& identifier) {
  return std::make_shared<platform::UnixSocketSingleInstance>(platform::UnixSocketSingleInstance::default_runtime_dir(),
                                                              identifier,
                                                              platform::UnixSocketSingleInstance::take_handed_over());
}

void install_user_single_instance(const platform::AppHandle& app, const std::string& identifier) {
  app.manage<platform::SingleInstance>(user_single_instance(identifier));
}

Result<platform::SingleInstance::Role> claim_launch(const platform::AppHandle& app,
                                                    const platform::LaunchRequest& launch) {
  Result<platform::SingleInstance::Role> role = platform::SingleInstance::Role::kPrimary;
  // A failed claim stays in role as the error and is returned unchanged; no links are taken for
  // it.
  if (auto single = app.try_state<platform::SingleInstance>()) role = single->claim(launch);
  if (role && *role == platform::SingleInstance::Role::kPrimary) take_launch_links(app, launch);
  return role;
}

void take_launch_links(const platform::AppHandle& app, const platform::LaunchRequest& launch) {
  // Does nothing when no DeepLinks state is managed, as before assemble_application installs it.
  if (auto links = app.try_state<platform::DeepLinks>()) links->take_launch_links(launch.args);
}

bool launch_refused(const platform::AppHandle& app) {
  auto single = app.try_state<platform::SingleInstance>();
  // False when no single-instance facility is installed, so such a launch is never refused.
  return single && single->runs_elsewhere();
}

std::string refused_launch_message(const std::string& why) {
  return "another instance is running and did not take this launch: " + why;
}

}  // namespace quorlin::shell
