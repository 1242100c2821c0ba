// The opener on Linux: runs xdg-open with the target as its one argument,
// directly (posix_spawn), never through a shell.
#pragma once

#include <string>

#include "platform/opener.h"

namespace quorlin::platform {

class XdgOpener final : public Opener {
 public:
  // `program`: the opener to run, looked up in PATH ("xdg-open").
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  // Refuses an empty target and one beginning with "-", which the opener
  // would read as an option. The child is reaped in the background.
  Status open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace quorlin::platform
