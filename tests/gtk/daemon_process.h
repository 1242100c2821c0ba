// A daemon the test program starts for itself (Xvfb, dbus-daemon) that
// tells where it listens by writing one line to a file descriptor it is
// given. It ends with the test program at the latest.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorlin::testing {

struct DaemonProcess {
  pid_t pid = -1;
  std::string line;  // the daemon's first line; empty when it did not start
};

// Starts `program` with `args`, where "{fd}" inside an argument stands for
// the number of the descriptor it writes its line to, and reads that line.
inline DaemonProcess start_daemon(const std::string& program, std::vector<std::string> args) {
  DaemonProcess out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  for (auto& a : args) {
    if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  out.pid = ::fork();
  if (out.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test program
    ::close(fds[0]);
    ::execvp(program.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  char c;
  while (out.pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') out.line += c;
  ::close(fds[0]);
  return out;
}

// Ends a daemon started above.
inline void stop_daemon(DaemonProcess& daemon) {
  if (daemon.pid > 0) {
    ::kill(daemon.pid, SIGTERM);
    ::waitpid(daemon.pid, nullptr, 0);
    daemon.pid = -1;
  }
}

}  // namespace quorlin::testing
