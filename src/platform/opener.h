// Hands a URL or a path to the system's opener (the user's browser, mail
// program or file viewer).
#pragma once

#include <string>

#include "util/result.h"

namespace quorlin::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `target` (a URL or an absolute path) as one argument of the
  // system's opener, never through a shell. Answers once the opener started.
  virtual Status open(const std::string& target) = 0;
};

}  // namespace quorlin::platform
