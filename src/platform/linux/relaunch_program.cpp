#include "platform/linux/relaunch_program.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/linux/launcher_variable.h"

namespace quorlin::platform {

namespace {

struct Relaunch {
  std::string program;
  // Where the launcher finds the program: this path relative to the
  // launcher's folder (its link resolved). Empty without a launcher.
  std::string behind;
};

std::string own_path() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

// The launcher's path where the variable is its own launcher's: set for
// this very process ("PID:PATH", this process's number).
std::string own_launcher(const char* value) {
  if (value == nullptr) return {};
  const std::string_view v(value);
  const auto colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 || v.substr(0, colon) != std::to_string(::getpid())) return {};
  const std::string_view path = v.substr(colon + 1);
  if (path.empty() || path.front() != '/') return {};
  return std::string(path);
}

Relaunch take_relaunch_program() {
  Relaunch r;
  r.program = own_launcher(std::getenv(QUORLIN_LAUNCHER_VARIABLE));
  ::unsetenv(QUORLIN_LAUNCHER_VARIABLE);
  const std::string self = own_path();
  if (r.program.empty()) {
    r.program = self;
    return r;
  }
  std::error_code ec;
  const std::filesystem::path launcher = std::filesystem::canonical(r.program, ec);
  if (!ec && !self.empty()) r.behind = std::filesystem::path(self).lexically_relative(launcher.parent_path()).string();
  return r;
}

// Made with the program's static objects, before main() runs.
const Relaunch g_relaunch = take_relaunch_program();

Status startable(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) {
    const int error = errno;
    return fail(path + ": " + std::strerror(error));
  }
  return Status{};
}

}  // namespace

const std::string& relaunch_program() { return g_relaunch.program; }

Status relaunch_startable() {
  const std::string& program = g_relaunch.program;
  if (program.empty()) return fail("the program's path is not known");
  if (auto st = startable(program); !st) return st;
  if (g_relaunch.behind.empty()) return Status{};
  // The program the launcher starts, found as the launcher finds it: beside
  // the launcher's file as it is now (a link repointed since is followed).
  std::error_code ec;
  const std::filesystem::path launcher = std::filesystem::canonical(program, ec);
  if (ec) return fail(program + ": " + ec.message());
  return startable((launcher.parent_path() / g_relaunch.behind).lexically_normal().string());
}

}  // namespace quorlin::platform
