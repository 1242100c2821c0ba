// Desktop notifications: a title with an optional body, icon and sound,
// shown at once.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace quorlin::platform {

struct Notification {
  std::string title;
  std::optional<std::string> body;   // shown exactly as given (never read as markup)
  std::optional<std::string> icon;   // an icon name or file, passed on unchanged
  std::optional<std::string> sound;  // a sound name, passed on unchanged
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Fails with the system's error text.
  virtual Status show(const Notification& notification) = 0;
};

}  // namespace quorlin::platform
