// The signals that end the program from outside (SIGTERM: the desktop
// session ends or a service manager stops it; SIGHUP: its terminal goes;
// SIGINT: Ctrl+C), as one set, and their holding from a program's first
// step. Header-only, libc only: the launcher, which holds them before the
// program's libraries are loaded, uses it too.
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

// Blocks them in the calling thread, so that one sent before the program
// watches them (EndSignals::start) waits for it, pending (also across
// exec), instead of ending the process by its default action.
inline void hold_ending_signals() noexcept {
  const sigset_t set = ending_signal_set();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace quorlin::platform

// Puts hold_ending_signals() in the program's .preinit_array: it runs right
// after the dynamic loader (in a static executable, after libc's own
// start-up), before the constructors of the libraries and of the program.
// Used once, in a program's main source file.
#define QUORLIN_HOLD_END_SIGNALS_FROM_EXEC                                                                \
  [[gnu::used, gnu::section(".preinit_array")]] static void (*const quorlin_hold_end_signals)(int, char**, \
                                                                                               char**) =   \
      [](int, char**, char**) { ::quorlin::platform::hold_ending_signals(); }
