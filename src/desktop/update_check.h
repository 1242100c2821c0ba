// The periodic update check: 30 s after start, again at once, then hourly.
#pragma once

#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/updater.h"
#include "util/result.h"

namespace quorlin::desktop {

// The application's updater: the update facility in managed state, once it
// reports itself ready. Without one, obtaining fails with "Updater does not
// have any endpoints set.".
Result<std::shared_ptr<platform::Updater>> obtain_updater(const platform::AppHandle& app);

// One check; every outcome is a log line and, but for the local build, an event.
void check_for_updates(const platform::AppHandle& app);
// The loop task body; returns only when the runtime shuts down.
void run_update_check_loop(const platform::AppHandle& app);

}  // namespace quorlin::desktop
