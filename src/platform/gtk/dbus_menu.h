// A menu from the shared model (platform/menu.h) served on the session bus
// as com.canonical.dbusmenu, the form in which StatusNotifier panels show a
// tray icon's menu. libdbusmenu-glib's server speaks the protocol. Main
// thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/menu.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace quorlin::platform::gtk {

class DbusMenu {
 public:
  // Serves `menu` at `object_path`; `activated` receives the id of each
  // item the user picks.
  DbusMenu(const std::string& object_path, const Menu& menu, std::function<void(const std::string& id)> activated);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

 private:
  DbusmenuServer* server_ = nullptr;
};

}  // namespace quorlin::platform::gtk
