// Installing an update the user accepted: download, verification and the
// installer through the update facility, then the return path and restart.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/updater.h"

namespace quorlin::desktop {

// Runs as a task. Failures are logged and shown in the update error dialog.
void install_native_update(const platform::AppHandle& app, const platform::UpdateRecord& record,
                           const std::string& version);

}  // namespace quorlin::desktop
