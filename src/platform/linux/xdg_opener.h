// The opener on Linux: runs xdg-open with the target as its one argument,
// directly, never through a shell. What it opens is the user's: xdg-open
// starts detached, as a desktop's launcher starts a program (a session of
// its own, no process of the program's tree, each signal's default action,
// no signal blocked, only the standard descriptors, the open-file limit
// the program's starter gave it: starter_settings.h), so no end of the
// program reaches it or the application it runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/opener.h"

namespace quorlin::platform {

class XdgOpener final : public Opener {
 public:
  // Variables of the user's environment that the program took out of its
  // own (name, value): the opener, and what it runs, get them back.
  using Environment = std::vector<std::pair<std::string, std::string>>;
  // `program`: the opener to run, looked up in PATH ("xdg-open").
  explicit XdgOpener(std::string program = "xdg-open", Environment restored = {})
      : program_(std::move(program)), restored_(std::move(restored)) {}
  // Refuses an empty target and one beginning with "-", which the opener
  // would read as an option. Fails where the opener cannot be run; returns
  // once it runs (it is never waited for).
  Status open(const std::string& target) override;

 private:
  std::string program_;
  Environment restored_;
};

}  // namespace quorlin::platform
