// The tray on a Linux desktop: an AppIndicator (StatusNotifierItem) where the
// session runs a StatusNotifierWatcher, else a GtkStatusIcon in an XEmbed
// tray, which also reports pointer events with the icon's rectangle (an
// indicator reports none: its host shows the menu itself). Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/tray.h"

namespace quorlin::platform {

class GtkTray final : public Tray {
 public:
  // `icon_dir`: where indicator icons are written (the indicator takes a
  // file); `app_id` names them; `on_menu` receives chosen menu items.
  GtkTray(std::filesystem::path icon_dir, std::string app_id, std::function<void(const std::string& id)> on_menu);

  Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) override;

  // Whether a StatusNotifierWatcher owns its name on the session bus.
  static bool watcher_present();

 private:
  class Icon;
  std::filesystem::path icon_dir_;
  std::string app_id_;
  std::function<void(const std::string&)> on_menu_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorlin::platform
