// The signals that end the program from outside (SIGTERM: the desktop
// session ends or a service manager stops it; SIGHUP: its terminal goes;
// SIGINT: Ctrl+C), as one set. Header-only, libc only: the launcher, which
// holds them before the program's libraries are loaded, uses it too.
#pragma once

#include <signal.h>

#include <array>

namespace quorlin::platform {

inline constexpr std::array<int, 3> kEndingSignals{SIGTERM, SIGHUP, SIGINT};

inline sigset_t ending_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndingSignals) sigaddset(&set, s);
  return set;
}

}  // namespace quorlin::platform
