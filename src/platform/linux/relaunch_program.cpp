#include "platform/linux/relaunch_program.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/launcher_variable.h"

namespace quorlin::platform {

namespace {

std::string take_relaunch_program() {
  std::string program;
  if (const char* launcher = std::getenv(QUORLIN_LAUNCHER_VARIABLE); launcher != nullptr && launcher[0] == '/') {
    program = launcher;
  }
  ::unsetenv(QUORLIN_LAUNCHER_VARIABLE);
  if (!program.empty()) return program;
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

// Made with the program's static objects, before main() runs.
const std::string g_program = take_relaunch_program();

}  // namespace

const std::string& relaunch_program() { return g_program; }

Status relaunch_startable(const std::string& program) {
  if (program.empty()) return fail("the program's path is not known");
  if (::access(program.c_str(), X_OK) != 0) {
    const int error = errno;
    return fail(program + ": " + std::strerror(error));
  }
  return Status{};
}

}  // namespace quorlin::platform
