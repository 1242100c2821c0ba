// The update facility as the application registers it: the manifest updater
// over the platform's HTTP client and installer launcher, with
// accept_update_version as its comparator.
#pragma once

#include "manifest/app_config.h"
#include "platform/app.h"

namespace quorlin::desktop {

// Puts the updater into managed state as platform::Updater. A build with a
// development identifier may use plain-http loopback endpoints.
void register_update_facility(const platform::AppHandle& app, const manifest::UpdaterSettings& settings);

}  // namespace quorlin::desktop
