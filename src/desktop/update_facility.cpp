#include "desktop/update_facility.h"

#include "desktop/update_version.h"
#include "platform/http_client.h"
#include "platform/installer.h"
#include "platform/manifest_updater.h"

namespace quorlin::desktop {

void register_update_facility(const platform::AppHandle& app, const manifest::UpdaterSettings& settings) {
  platform::UpdaterSettings s;
  s.endpoints = settings.endpoints;
  s.pubkey = settings.pubkey;
  s.install_mode = settings.windows_install_mode;
  s.allow_loopback_http = !manifest::is_production_identifier(app.info().identifier);
  s.app_version = app.info().version;
  // The updater keeps no handle to the application (it lives in the
  // application's state); it ends the process through a weak one.
  std::weak_ptr<platform::AppCore> core = app.core();
  auto exit = [core](int code) {
    if (auto c = core.lock()) platform::AppHandle(c).exit(code);
  };
  app.manage<platform::Updater>(std::make_shared<platform::ManifestUpdater>(
      std::move(s), accept_update_version, platform::update_fetch_over(app.try_state<platform::HttpClient>()),
      app.try_state<platform::InstallerLauncher>(), std::move(exit)));
}

}  // namespace quorlin::desktop
