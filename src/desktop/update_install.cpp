/*
 * Installs an update the user accepted: the updater downloads and installs the record, and
 * failures go to the log and the update error dialog. When the installation returns instead of
 * ending the process, the main window's path is saved for after the restart and the application
 * restarts.
 */
#include "desktop/update_install.h"

#include <fmt/format.h>

#include "desktop/update_check.h"
#include "desktop/update_native.h"
#include "platform/log.h"
#include "windowing/service.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
}  // namespace

void install_native_update(const platform::AppHandle& app, const platform::UpdateRecord& record,
                           const std::string& version) {
  namespace log = platform::log;
  log::info(kTarget, "Downloading native update {}", version);
  using Installed = platform::Updater::Installed;
  // Getting the updater and installing share one Result, so a missing updater and a failed
  // installation reach the same error dialog.
  Result<Installed> installed = [&]() -> Result<Installed> {
    auto updater = obtain_updater(app);
    if (!updater) return fail(updater.error());
    return (*updater)->download_and_install(record);
  }();
  if (!installed) {
    log::error(kTarget, "Native update installation failed: {}", installed.error());
    show_update_error_dialog(app, fmt::format("Quorlin could not install the update.\n\n{}", installed.error()));
    return;
  }
  // With kExiting the process is on its way out, so no path is saved and no restart is asked for.
  if (*installed == Installed::kExiting) return;
  // Only where the installation returns: keep the page for after the restart.
  if (auto path = windowing::load_main_window_path(app); path && *path) {
    if (auto st = windowing::write_update_restart_path(app, **path); !st) {
      log::warn(kTarget, "Failed to save native update return path: {}", st.error());
    }
  }
  log::info(kTarget, "Native update installed; restarting Quorlin");
  app.restart();
}

}  // namespace quorlin::desktop
