#include "platform/linux/xdg_opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "platform/posix_io.h"

extern char** environ;

namespace quorlin::platform {

Status XdgOpener::open(const std::string& target) {
  if (target.empty()) return fail("nothing to open");
  if (target.front() == '-') return fail(fmt::format("refusing to open {}: it reads as an option", target));
  if (target.find('\0') != std::string::npos) return fail("refusing to open a target with a NUL byte");
  std::string program = program_;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(fmt::format("cannot run {}: {}", program_, posix::os_error(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status{};
}

}  // namespace quorlin::platform
