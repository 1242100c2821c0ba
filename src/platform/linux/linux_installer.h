// The installer launcher of the real Linux backends. Update installers are
// Windows packages (MSI or executable), which cannot run here: every launch
// fails with a text that says so, and the update error dialog shows it.
#pragma once

#include "platform/installer.h"

namespace quorlin::platform {

class LinuxInstallerLauncher final : public InstallerLauncher {
 public:
  // "linux-<processor>", no recorded installer kind.
  UpdateTarget target() const override;
  Status launch(const std::filesystem::path& installer, InstallerFormat format,
                const std::vector<std::string>& args) override;
};

}  // namespace quorlin::platform
