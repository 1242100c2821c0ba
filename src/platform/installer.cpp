/*
 * Maps an installer format to its name: kMsi gives "msi", anything else "exe".
 */
#include "platform/installer.h"

namespace quorlin::platform {

const char* installer_format_name(InstallerFormat format) {
  return format == InstallerFormat::kMsi ? "msi" : "exe";
}

}  // namespace quorlin::platform
