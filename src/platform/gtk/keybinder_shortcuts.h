// System-wide keyboard shortcuts on X11 through keybinder, with cooked
// accelerators off (in cooked mode a Shift+letter binding never fires).
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "util/result.h"

namespace quorlin::platform::gtk {

class KeybinderShortcuts {
 public:
  KeybinderShortcuts();
  ~KeybinderShortcuts();
  KeybinderShortcuts(const KeybinderShortcuts&) = delete;
  KeybinderShortcuts& operator=(const KeybinderShortcuts&) = delete;

  // Grabs `accelerator` ("CmdOrCtrl+Shift+K"); fails when it does not parse,
  // is already registered, or another program holds the key.
  Status bind(const std::string& accelerator, std::function<void()> on_pressed);
  Status unbind(const std::string& accelerator);
  bool is_bound(const std::string& accelerator) const;

  struct Binding;

 private:
  std::map<std::string, std::unique_ptr<Binding>> bindings_;  // by keybinder key string
};

// The keybinder key string of an accelerator ("<Primary><Shift>k"), or empty.
std::string keybinder_keystring(const std::string& accelerator);

}  // namespace quorlin::platform::gtk
