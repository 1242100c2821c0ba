// The events that end the program from outside: SIGTERM (the desktop
// session ends, a service manager stops it), SIGHUP (its terminal goes),
// SIGINT (Ctrl+C in a terminal), and, where the program asks for it, the
// session bus gone. A handler of this program's own counts each signal as
// it is delivered and wakes a thread of their own, which runs a GMainContext
// of theirs (the bus's closing is reported there too), so that they are
// seen whatever the main thread does (its loop, or the writes it runs after
// its loop as the program ends), and a signal sent twice counts twice. What
// the application does with an event (its handler, the lines logged) runs on
// a second thread of theirs, so that a stuck output never holds a repeat.
// A signal the program's starter ignored (nohup) is left ignored.
//
// The rule (EndEvents): the first event starts the program's orderly end;
// an event of another kind during that end joins it (it is logged and
// changes nothing else); the same signal received again ends the program
// at once (end_at_once: the page writes under way are finished, bounded,
// every process below the program is ended) with status again_status().
//
// The signals are watched from the program's first step: its launcher
// (src/lib/launcher_main.cpp) holds them before the program's libraries are
// loaded, hold_ending_signals() (ending_signal_set.h) again once they are
// (for a program started without it), and start() takes them; the
// application attaches its handler once it exists, and an event that came
// before is acted on then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace quorlin::platform {

// The end events received so far, and what the next one does.
class EndEvents {
 public:
  // The session bus's connection closed: an end event of its own kind,
  // never a repeat of a signal.
  static constexpr int kSessionBusGone = 0;

  enum class Step {
    kBegins,  // the first: the orderly end starts
    kJoins,   // another kind during the end: logged, nothing else
    kAtOnce,  // the same signal again: the program ends at once
  };
  // Records `event` (a signal's number, or kSessionBusGone) and answers
  // what it does.
  Step take(int event);
  // The first event taken, if any.
  std::optional<int> first() const { return first_; }

 private:
  std::uint64_t seen_ = 0;
  std::optional<int> first_;
};

class EndSignals {
 public:
  // The exit status of a program that a repeated signal ended at once: 128
  // and the signal's number, as a shell reports a program a signal ended
  // (143 for SIGTERM, 129 for SIGHUP, 130 for SIGINT).
  static constexpr int again_status(int signal) { return 128 + signal; }
  // "SIGTERM", "SIGHUP" or "SIGINT" ("signal N" for another).
  static std::string name(int signal);
  // How an event is logged: "SIGTERM received", "the session bus closed".
  static std::string received(int event);

  struct Options {
    // Also watch the session bus (the desktop program): its shared
    // connection is held for the program's life with exit-on-close off, and
    // its closing is an end event. Left alone when no session bus is set
    // (no address, no $XDG_RUNTIME_DIR/bus): none is started for it.
    bool session_bus = false;
  };

  // Takes SIGTERM, SIGHUP and SIGINT from now on (and lets them through
  // in the calling thread again), but one whose disposition is SIG_IGN
  // (ignored by whoever started the program: nohup, a background job of a
  // shell without job control), which stays ignored. Until attach(), the
  // events are kept. Fails when a thread cannot start.
  static Result<std::unique_ptr<EndSignals>> start(Options options);
  static Result<std::unique_ptr<EndSignals>> start() { return start(Options{}); }

  // The application's part: `begin` runs for the event that starts the
  // orderly end (with the event), and is expected to log it ("SIGTERM
  // received: ..."); an event kept before this call is handed to it now,
  // on the calling thread, later ones on a thread of this watch's own
  // (not the watching thread: what `begin` and the lines logged wait for,
  // such as a full output, never holds a repeat's end at once).
  void attach(std::function<void(int event)> begin);

  // A relaunch, from the thread that is about to exec the program again:
  // answers the end event taken already, if one was (its end goes on: the
  // relaunch is given up). Otherwise the ending signals are kept for the
  // new program from now on: blocked in the calling thread, and each that
  // comes (on whichever thread: those started after start() let them
  // through) is sent to the calling thread, where it waits, pending across
  // exec, for the new program, which takes it from its first step; none is
  // acted on here any more, and an end at once can no longer begin from
  // them.
  std::optional<int> keep_for_exec();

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
