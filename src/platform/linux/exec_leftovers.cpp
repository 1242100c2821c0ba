/*
 * Readies the process for a relaunch's exec and cleans up after one. leave_nothing_for_exec marks
 * open descriptors close-on-exec, reaps children that have already ended and puts back the
 * starter's open-file limit. reap_previous_image_children runs at start-up: it scans /proc for
 * processes whose parent is this process and waits for each on a detached thread.
 */
#include "platform/linux/exec_leftovers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/starter_settings.h"

namespace quorlin::platform {

void leave_nothing_for_exec() {
  // One close_range call marks every descriptor from 3 up. When it fails, each descriptor below
  // the soft open-file limit (capped at 1 << 20) is marked one by one; with no limit or an
  // infinite one, the loop stops at 1 << 16.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit files{};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 1 << 16;
    for (int fd = 3; fd < max_fd; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      // A negative result means the descriptor is not open, so it is skipped.
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  int status = 0;
  // WNOHANG reaps only children that have already ended and never blocks.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  // With no limit noted, the current one stays.
  if (const auto files = starter_open_file_limit()) (void)::setrlimit(RLIMIT_NOFILE, &*files);
}

void reap_previous_image_children() {
  const std::string self = std::to_string(::getpid());
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // After the command's name, which may hold any character: the state,
    // then the parent's number.
    const auto close = line.rfind(')');
    // The rfind finds the last ')', so a name holding ')' still parses; at least ") S " plus a
    // digit must follow it.
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    // close+1 is a space, close+2 the state and close+3 a space, so this finds the space just
    // before the parent's number.
    const auto parent_at = line.find(' ', close + 3);
    if (parent_at == std::string::npos) continue;
    const auto parent_end = line.find(' ', parent_at + 1);
    // When the parent is the last field, parent_end is npos and the compare runs to the line's
    // end.
    if (line.compare(parent_at + 1, parent_end - parent_at - 1, self) == 0) children.push_back(std::stoi(name));
  }
  if (children.empty()) return;
  // Each waitpid blocks until that child ends, so the waits run on a thread; an EINTR is retried,
  // and any other error moves on to the next child.
  std::thread([children] {
    for (pid_t child : children) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

}  // namespace quorlin::platform
