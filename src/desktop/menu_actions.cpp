// The actions of the application menu's own items, and the two commands that
// work with a window's menu.
#include <fmt/format.h>

#include "desktop/service.h"
#include "platform/log.h"

namespace quorlin::desktop {

void handle_menu_event(const platform::AppHandle&, const platform::MenuEvent&) {}

Status open_windows_app_menu(const platform::Window& window, double x, double y) {
  auto menu = window.menu();
  if (!menu) return fail(menu.error());
  if (!menu.value()) return fail("Application menu unavailable");
  return window.popup_menu(std::move(*menu.value()), platform::LogicalPosition{x, y});
}

Status set_windows_menu_bar_visible(const platform::Window& window, bool visible) {
  auto menu = window.menu();
  if (!menu) return fail(menu.error());
  // A window without any menu has no bar to show or hide.
  if (!menu.value()) return Status{};
  return window.set_menu_bar_visible(visible);
}

}  // namespace quorlin::desktop
