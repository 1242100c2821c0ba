// System-wide keyboard shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"

namespace quorlin::platform {

struct Shortcut {
  enum Modifier : std::uint8_t { kControl = 1, kShift = 2, kAlt = 4, kSuper = 8 };
  std::uint8_t modifiers = 0;
  std::string key;  // "K"
  // "CommandOrControl+Shift+K" style: Control is written CommandOrControl.
  std::string text() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class KeyState { kPressed, kReleased };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, KeyState)>;
  virtual ~GlobalShortcuts() = default;

  // Attaches the facility to the running application (with no shortcuts and
  // no general handler). Fails when the system offers no global shortcuts.
  virtual Status add() = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  // Registers one shortcut with its own handler, called for every press and
  // every release on a thread of the facility. Fails when the shortcut is
  // taken, by this application or another program.
  virtual Status register_shortcut(const Shortcut& shortcut, Handler handler) = 0;
};

}  // namespace quorlin::platform
