// The headless installer launcher: it stands for an MSI installation on
// 64-bit Windows, records every launch, reports it as
// {"installer": {"path", "args"}}, and can be told to fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/headless/recent_records.h"
#include "platform/installer.h"

namespace quorlin::platform {

class HeadlessInstallerLauncher final : public InstallerLauncher {
 public:
  explicit HeadlessInstallerLauncher(std::function<void(const OrderedJson&)> report);

  // "windows-x86_64", MSI.
  UpdateTarget target() const override;
  Status launch(const std::filesystem::path& installer, InstallerFormat format,
                const std::vector<std::string>& args) override;

  struct Launch {
    std::filesystem::path path;
    InstallerFormat format = InstallerFormat::kMsi;
    std::vector<std::string> args;
  };
  std::vector<Launch> launches() const;
  bool installation_returns() const override;
  // Lets the installation return to the application (by default it ends the
  // process, as on Windows).
  void set_installation_returns(bool returns);
  // The next launch fails with `text` instead of starting.
  void fail_next(std::string text);

 private:
  std::function<void(const OrderedJson&)> report_;
  mutable std::mutex mu_;
  RecentRecords<Launch> launches_;
  std::optional<std::string> fail_next_;
  bool returns_ = false;
};

}  // namespace quorlin::platform
