/*
 * Implements the Linux installer launcher. The target is "linux-" followed by uname's machine
 * field, and every launch fails with a text naming the file and its format.
 */
#include "platform/linux/linux_installer.h"

#include <sys/utsname.h>

#include <fmt/format.h>

namespace quorlin::platform {

UpdateTarget LinuxInstallerLauncher::target() const {
  struct utsname name {};
  // If uname fails, the target is empty.
  if (::uname(&name) != 0) return {};
  return {fmt::format("linux-{}", name.machine), std::nullopt};
}

Status LinuxInstallerLauncher::launch(const std::filesystem::path& installer, InstallerFormat format,
                                      const std::vector<std::string>&) {
  return fail(fmt::format("the update {} is a Windows {} installer, which cannot run on Linux", installer.filename().string(),
                          format == InstallerFormat::kMsi ? "MSI" : "executable"));
}

}  // namespace quorlin::platform
