/*
 * Stands in for the installer launcher, always claiming an MSI target for 64-bit Windows. Each
 * launch either uses up a one-shot injected failure or records the launch and reports its path and
 * arguments. Whether the installation returns to the application is false until set.
 */
#include "platform/headless/headless_installer.h"

namespace quorlin::platform {

HeadlessInstallerLauncher::HeadlessInstallerLauncher(std::function<void(const OrderedJson&)> report)
    : report_(std::move(report)) {}

UpdateTarget HeadlessInstallerLauncher::target() const { return {"windows-x86_64", InstallerKind::kMsi}; }

Status HeadlessInstallerLauncher::launch(const std::filesystem::path& installer, InstallerFormat format,
                                         const std::vector<std::string>& args) {
  {
    std::lock_guard lock(mu_);
    // The injected text serves one launch only: it is moved out and reset, and that launch is
    // neither recorded nor reported.
    if (fail_next_) {
      std::string text = std::move(*fail_next_);
      fail_next_.reset();
      return fail(std::move(text));
    }
    // The record's size is the path length plus every argument's length; a 20-byte path with "/qn"
    // and "/norestart" counts 33.
    std::size_t bytes = installer.native().size();
    for (const auto& a : args) bytes += a.size();
    launches_.add({installer, format, args}, bytes);
  }
  OrderedJson line;
  line["installer"]["path"] = installer.string();
  line["installer"]["args"] = args;
  if (report_) report_(line);
  return ok_status();
}

std::vector<HeadlessInstallerLauncher::Launch> HeadlessInstallerLauncher::launches() const {
  std::lock_guard lock(mu_);
  return launches_.list();
}

bool HeadlessInstallerLauncher::installation_returns() const {
  std::lock_guard lock(mu_);
  return returns_;
}

void HeadlessInstallerLauncher::set_installation_returns(bool returns) {
  std::lock_guard lock(mu_);
  returns_ = returns;
}

void HeadlessInstallerLauncher::fail_next(std::string text) {
  std::lock_guard lock(mu_);
  fail_next_ = std::move(text);
}

}  // namespace quorlin::platform
