#include "platform/linux/xdg_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/starter_settings.h"
#include "platform/posix_io.h"

namespace quorlin::platform {

namespace {

// The program's file: `program` itself where it names a path, else the first
// executable file of that name in PATH. Looked up before fork(): after it,
// the child runs only async-signal-safe calls.
int find_program(const std::string& program, std::string& out) {
  if (program.find('/') != std::string::npos) {
    out = program;
    return 0;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        out = std::move(candidate);
        return 0;
      }
      error = EACCES;
    }
    if (colon == std::string_view::npos) return error;
    dirs.remove_prefix(colon + 1);
  }
}

// In the opener's process, just before exec: what a program started by the
// user's desktop starts with. Each signal's default action (the program
// ignores SIGPIPE, and handles its ending signals), no signal blocked,
// standard input from /dev/null, standard output and error those of the
// program (/dev/null where it has none), and no other descriptor of the
// program's (those close at exec; `keep`, close-on-exec already, reports a
// failed exec).
void reset_for_exec(int max_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    (void)::dup2(null, 0);
    for (int fd = 1; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) (void)::dup2(null, fd);
    }
  }
  // Kept across exec (a copy made by dup2 is; /dev/null itself, opened as
  // one of them where the program had it closed, is not).
  for (int fd = 0; fd <= 2; ++fd) (void)::fcntl(fd, F_SETFD, 0);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

Status XdgOpener::open(const std::string& target) {
  if (target.empty()) return fail("nothing to open");
  if (target.front() == '-') return fail(fmt::format("refusing to open {}: it reads as an option", target));
  if (target.find('\0') != std::string::npos) return fail("refusing to open a target with a NUL byte");
  std::string file;
  if (int error = find_program(program_, file); error != 0) {
    return fail(fmt::format("cannot run {}: {}", program_, posix::os_error(error)));
  }
  std::string program = program_;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // The user's environment: the program's own, with the variables it set
  // aside for itself given their user's values again.
  std::vector<std::string> environment = starter_environment(restored_);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                         : 1 << 16;
  // The open-file limit the program's starter gave it (the program raised
  // its own): programs built on select() rely on the usual soft limit.
  const std::optional<rlimit> starter_files = starter_open_file_limit();
  // A failed exec's errno comes back through `report`; a successful one
  // closes it (close-on-exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(fmt::format("cannot run {}: {}", program_, posix::os_error(errno)));
  // No handler of the program's may run in the children: every signal is
  // blocked across fork() (the opener unblocks them all before exec).
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // Twice: the first child starts a session of its own and ends at once
  // after starting the opener, which is then no process of the program's
  // (its parent gone, it is the system's) and outlives any end of it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    (void)::setsid();
    const pid_t opener = ::fork();
    if (opener == 0) {
      reset_for_exec(max_fd);
      if (starter_files) (void)::setrlimit(RLIMIT_NOFILE, &*starter_files);
      ::execve(file.c_str(), argv, envp.data());
    }
    if (opener != 0) {
      const int error = opener < 0 ? errno : 0;
      if (error != 0) (void)!::write(report[1], &error, sizeof error);
      ::_exit(0);
    }
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fail(fmt::format("cannot run {}: {}", program_, posix::os_error(fork_error)));
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof error && error != 0) return fail(fmt::format("cannot run {}: {}", program_, posix::os_error(error)));
  return Status{};
}

}  // namespace quorlin::platform
