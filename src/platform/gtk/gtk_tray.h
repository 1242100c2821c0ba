// The tray on a Linux desktop. Where the session runs a StatusNotifierWatcher
// (KDE Plasma, GNOME with its AppIndicator extension, Xfce, Cinnamon, Budgie,
// the Wayland bars) the icon is a StatusNotifierItem of its own
// (sni_item.h): the panel's clicks reach the listener as clicks at the
// panel's point, with a rectangle of kClickRectSize pixels square centred
// on it, and a menu is served as com.canonical.dbusmenu. While no watcher
// runs, the icon is a GtkStatusIcon in an XEmbed tray, which reports
// pointer events with the icon's own rectangle. The icon follows the
// watcher: it registers again with a watcher that starts or restarts, and
// falls back to the status icon while none runs. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/tray.h"

namespace quorlin::platform {

class GtkTray final : public Tray {
 public:
  // Side of the square reported as the icon's rectangle for a panel's
  // click, in physical pixels: the common size of a panel icon.
  static constexpr double kClickRectSize = 24;

  // `app_id` names the items; `on_menu` receives chosen menu items.
  GtkTray(std::string app_id, std::function<void(const std::string& id)> on_menu);

  Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) override;

  // Whether a StatusNotifierWatcher owns its name on the session bus.
  static bool watcher_present();

 private:
  class Icon;
  std::string app_id_;
  std::function<void(const std::string&)> on_menu_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorlin::platform
