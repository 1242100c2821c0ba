// Which announced release counts as an update for the running application.
#pragma once

#include <optional>
#include <string>

#include "platform/updater.h"
#include "util/semver.h"

namespace quorlin::desktop {

// Precedence of two versions: major, minor, patch, the pre-release by the
// Semantic Versioning rules, then the build metadata, which counts here
// (empty is least; numeric identifiers by value, more leading zeros greater).
// Negative, zero or positive.
int compare_update_versions(const semver::Version& a, const semver::Version& b);

// Whether the release's download data fits the platform and installer kind.
bool release_has_platform_entry(const platform::UpdateRelease& release, const std::optional<std::string>& platform_key,
                                const std::optional<platform::InstallerKind>& installer_kind);

// The update facility's comparator: newer than `current`, and a fitting
// download entry. The target is consulted only for a newer release.
bool accept_update_version(const semver::Version& current, const platform::UpdateRelease& release,
                           const platform::UpdateTarget& target);

}  // namespace quorlin::desktop
