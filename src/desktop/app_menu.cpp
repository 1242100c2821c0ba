/*
 * Builds the application menu as a tree of MenuItem values. The application's own items carry an
 * id that comes back in menu events. Predefined items carry a role for the platform, and
 * separators and submenus give the structure. The product name goes into the About, Hide and Quit
 * labels, and the View menu gains a developer-tools item outside production.
 */
#include "desktop/app_menu.h"

#include <fmt/format.h>

#include "manifest/app_config.h"

namespace quorlin::desktop {

namespace {
using platform::Menu;
using platform::MenuItem;

// The id is what handle_menu_event matches on, and the accelerator is optional.
MenuItem own(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt) {
  MenuItem item;
  item.kind = MenuItem::Kind::Normal;
  item.id = std::move(id);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}
// Predefined items get no id, only a role and label, so their clicks are left to the platform's
// role.
MenuItem predefined(std::string role, std::string text) {
  MenuItem item;
  item.kind = MenuItem::Kind::Predefined;
  item.role = std::move(role);
  item.text = std::move(text);
  return item;
}
MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::Separator;
  return item;
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItem::Kind::Submenu;
  item.text = std::move(title);
  item.children = std::move(items);
  return item;
}
}  // namespace

Result<platform::Menu> build_app_menu(const platform::AppHandle& app) {
  const std::string& product = app.info().product_name;
  // View is built first so the developer-tools item can be appended after full screen.
  std::vector<MenuItem> view = {own("reload", "Reload", "CmdOrCtrl+R"), separator(),
                                predefined("fullscreen", "Toggle Full Screen")};
  if (!manifest::is_production_identifier(app.info().identifier)) {
    view.push_back(own("toggle_devtools", "Toggle Developer Tools", "CmdOrCtrl+Alt+I"));
  }
  Menu menu;
  menu.id = "app-menu";
  // Each own id here has a branch in handle_menu_event; an id without one would do nothing when
  // clicked.
  menu.items = {
      submenu("File", {own("about", fmt::format("About {}", product)), own("check_updates", "Check for Updates..."),
                       separator(), own("settings", "Settings...", "CmdOrCtrl+,"),
                       own("clear_data", "Clear App Data..."), separator(),
                       predefined("hide", fmt::format("Hide {}", product)), predefined("hide_others", "Hide Others"),
                       predefined("show_all", "Show All"), separator(),
                       predefined("quit", fmt::format("Quit {}", product))}),
      submenu("Edit", {predefined("undo", "Undo"), predefined("redo", "Redo"), separator(), predefined("cut", "Cut"),
                       predefined("copy", "Copy"), predefined("paste", "Paste"),
                       predefined("select_all", "Select All")}),
      submenu("View", std::move(view)),
      submenu("Window", {own("new_window", "New Window", "CmdOrCtrl+Shift+N"), separator(),
                         predefined("minimize", "Minimize"), predefined("maximize", "Zoom"), separator(),
                         predefined("close_window", "Close Window")}),
      submenu("Help", {own("documentation", "Documentation"), own("report_issue", "Report an Issue")}),
  };
  return menu;
}

}  // namespace quorlin::desktop
