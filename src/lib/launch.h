// The launch itself: the program entry claims the single running instance
// before it opens any window, and a first launch's deep links become the
// current link.
#pragma once

#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/linux/unix_single_instance.h"
#include "platform/single_instance.h"
#include "util/result.h"

namespace quorlin::shell {

// The per-user single instance of the desktop: a Unix socket below the
// user's runtime folder, named after `identifier`. It takes over the
// instance a relaunch handed to this program (claim()).
std::shared_ptr<platform::UnixSocketSingleInstance> user_single_instance(const std::string& identifier);

// Installs user_single_instance(identifier) as the application's
// single-instance facility. Before assemble_application and claim_launch.
void install_user_single_instance(const platform::AppHandle& app, const std::string& identifier);

// Claims the instance through the application's single-instance facility.
// kForwarded: another instance runs and took the launch; the program ends.
// On kPrimary the launch's links of the application's scheme become the
// deep-link facility's current link. Without a single-instance facility the
// launch is primary. A failed claim is answered as the failure; the caller
// decides whether to go on alone.
Result<platform::SingleInstance::Role> claim_launch(const platform::AppHandle& app,
                                                    const platform::LaunchRequest& launch);

// What claim_launch does on kPrimary, for a launch claimed before the
// application existed: its links of the application's scheme become the
// deep-link facility's current link. After assemble_application.
void take_launch_links(const platform::AppHandle& app, const platform::LaunchRequest& launch);

// After a failed claim_launch: whether another instance runs and did not take
// the launch (too large to hand over, or not answering). Such a launch ends
// with kRefusedLaunchStatus and the message of refused_launch_message, before
// any window opens; only a launch that finds no instance may go on alone.
bool launch_refused(const platform::AppHandle& app);
inline constexpr int kRefusedLaunchStatus = 1;
// "another instance is running and did not take this launch: {why}"
std::string refused_launch_message(const std::string& why);

}  // namespace quorlin::shell
