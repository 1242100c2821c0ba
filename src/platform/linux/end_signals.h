// The signals that end the program: SIGTERM (the desktop session ends, a
// service manager stops it), SIGHUP (its terminal goes) and SIGINT (Ctrl+C
// in a terminal). They are taken by GLib's own signal sources, on a
// GMainContext of their own that a thread of their own runs, so that they
// are seen whatever the main thread does (its loop, or the writes it runs
// after its loop as the program ends). The first one starts the program's
// orderly end; one that comes again during that end ends the program at
// once with status again_status(signal).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace quorlin::platform {

class EndSignals {
 public:
  // The exit status of a program that a second signal ended at once: 128
  // and the signal's number, as a shell reports a program a signal ended
  // (143 for SIGTERM, 129 for SIGHUP, 130 for SIGINT).
  static constexpr int again_status(int signal) { return 128 + signal; }
  // "SIGTERM", "SIGHUP" or "SIGINT" ("signal N" for another).
  static std::string name(int signal);

  // Takes SIGTERM, SIGHUP and SIGINT from now on: `first` runs on the
  // watching thread for the first of them (with its number), and any later
  // one ends the process at once. Fails when the thread cannot start.
  static Result<std::unique_ptr<EndSignals>> start(std::function<void(int signal)> first);

  // Stops watching: the signals have their default action again.
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  struct State;
  explicit EndSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlin::platform
