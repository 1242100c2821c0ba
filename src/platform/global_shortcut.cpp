/*
 * Writes set modifiers in the fixed order Control, Super, Alt, Shift, then the key.
 */
#include "platform/global_shortcut.h"

namespace quorlin::platform {

std::string Shortcut::text() const {
  std::string out;
  if (modifiers & kControl) out += "CommandOrControl+";
  if (modifiers & kSuper) out += "Super+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  return out + key;
}

}  // namespace quorlin::platform
