// Menus as data: the application builds a Menu and hands it to the window
// system, which reports activated items by id.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorlin::platform {

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu, Predefined };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool checked = false;
  // For predefined items: the system action ("copy", "paste", "quit", ...).
  std::string role;
  std::vector<MenuItem> children;
};

struct Menu {
  std::string id;
  std::vector<MenuItem> items;
};

struct MenuEvent {
  std::string id;
};

}  // namespace quorlin::platform
