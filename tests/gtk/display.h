// A display for the tests of the real window system: the one the session
// has, else a private Xvfb started for this test program. Tests skip only
// when neither is possible.
#pragma once

#include <cstdlib>
#include <string>

#include "daemon_process.h"

namespace quorlin::testing {

class TestDisplay {
 public:
  // Makes DISPLAY name a display; false when none can be started.
  static bool ensure() {
    static TestDisplay display;
    return display.ok_;
  }

 private:
  TestDisplay() {
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      ok_ = true;
      return;
    }
    xvfb_ = start_daemon("Xvfb", {"-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (xvfb_.line.empty()) return;
    setenv("DISPLAY", (":" + xvfb_.line).c_str(), 1);
    ok_ = true;
  }
  ~TestDisplay() { stop_daemon(xvfb_); }
  bool ok_ = false;
  DaemonProcess xvfb_;
};

}  // namespace quorlin::testing
