// A display for the tests of the real window system: the one the session
// has, else a private Xvfb started for this test program. Tests skip only
// when neither is possible.
//
// A test that needs a window manager (closing windows as the user does,
// states the window manager sets) calls ensure_window_manager() instead,
// before anything opens the display: it starts a private Xvfb with openbox
// on it for this test program, whatever display the session has, so that
// the window manager is this program's alone.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon_process.h"

namespace quorlin::testing {

class TestDisplay {
 public:
  // Makes DISPLAY name a display; false when none can be started.
  static bool ensure() {
    static TestDisplay display(false);
    return display.ok_;
  }
  // Makes DISPLAY name a private display on which openbox runs and manages
  // windows (it answers the window manager's queries); false when either
  // cannot be started. Call it instead of ensure(), never after it.
  static bool ensure_window_manager() {
    static TestDisplay display(true);
    return display.ok_;
  }

 private:
  explicit TestDisplay(bool window_manager) {
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    if (const char* d = std::getenv("DISPLAY"); !window_manager && d && *d) {
      ok_ = true;
      return;
    }
    xvfb_ = start_daemon("Xvfb", {"-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (xvfb_.line.empty()) return;
    setenv("DISPLAY", (":" + xvfb_.line).c_str(), 1);
    if (!window_manager) {
      ok_ = true;
      return;
    }
    wm_ = start_window_manager();
    ok_ = wm_ > 0;
  }
  ~TestDisplay() {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
    stop_daemon(xvfb_);
  }

  // Starts openbox on DISPLAY and waits (10 s at most) until it manages
  // the display, as `wmctrl -m` sees; its pid, or -1.
  static pid_t start_window_manager() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    if (pid < 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (std::system("wmctrl -m >/dev/null 2>&1") == 0) return pid;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;  // it ended
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  bool ok_ = false;
  DaemonProcess xvfb_;
  pid_t wm_ = -1;
};

}  // namespace quorlin::testing
