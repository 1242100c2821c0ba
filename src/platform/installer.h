// Handing a downloaded, verified update installer to the system, and what
// the running installation is: its platform key and installer kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlin::platform {

// The kind of package the running executable was made for.
enum class InstallerKind { kMsi, kNsis, kAppBundle, kDeb, kRpm, kAppImage };

// What the update service is asked for and what a release must carry.
struct UpdateTarget {
  // "{os}-{arch}", such as "windows-x86_64"; absent on an unknown platform.
  std::optional<std::string> platform_key;
  // Absent for an executable that no packaging step recorded.
  std::optional<InstallerKind> installer_kind;
};

// The installer formats an update may bring.
enum class InstallerFormat { kMsi, kExe };

// "msi", "exe".
const char* installer_format_name(InstallerFormat format);

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual UpdateTarget target() const = 0;
  // Starts `installer` with `args` and returns once it has started; an error
  // text when it cannot be started.
  // Whether the installation returns to the application once the installer
  // has started; where it does not, the process ends with exit code 0.
  virtual bool installation_returns() const { return false; }
  virtual Status launch(const std::filesystem::path& installer, InstallerFormat format,
                        const std::vector<std::string>& args) = 0;
};

}  // namespace quorlin::platform
