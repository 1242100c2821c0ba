#include "platform/linux/end_signals.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace quorlin::platform {

struct EndSignals::State {
  struct Watch {
    State* state = nullptr;
    int signal = 0;
  };

  GMainContext* context = g_main_context_new();
  std::array<Watch, 3> watches{};
  std::array<GSource*, 3> sources{};
  std::function<void(int)> first;
  std::atomic<bool> seen{false};
  std::atomic<bool> stopping{false};
  std::thread thread;

  static gboolean dispatch(gpointer data) {
    const auto* watch = static_cast<const Watch*>(data);
    // The orderly end has begun: this one ends the program now.
    if (watch->state->seen.exchange(true)) std::_Exit(again_status(watch->signal));
    watch->state->first(watch->signal);
    return G_SOURCE_CONTINUE;
  }

  ~State() {
    stopping = true;
    g_main_context_wakeup(context);
    if (thread.joinable()) thread.join();
    // The last source of a signal gone, GLib gives it its default action
    // again.
    for (GSource* source : sources) {
      if (source == nullptr) continue;
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_context_unref(context);
  }
};

std::string EndSignals::name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
  }
}

EndSignals::EndSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

EndSignals::~EndSignals() = default;

Result<std::unique_ptr<EndSignals>> EndSignals::start(std::function<void(int signal)> first) {
  auto state = std::make_unique<State>();
  state->first = std::move(first);
  constexpr std::array<int, 3> kSignals{SIGTERM, SIGHUP, SIGINT};
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    state->watches[i] = {state.get(), kSignals[i]};
    // Its handler is in place once the source is made: a signal from now on
    // waits in it until the thread below dispatches it.
    GSource* source = g_unix_signal_source_new(kSignals[i]);
    g_source_set_callback(source, &State::dispatch, &state->watches[i], nullptr);
    g_source_attach(source, state->context);
    state->sources[i] = source;
  }
  State* s = state.get();
  try {
    state->thread = std::thread([s] {
      g_main_context_push_thread_default(s->context);
      while (!s->stopping.load()) g_main_context_iteration(s->context, TRUE);
      g_main_context_pop_thread_default(s->context);
    });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the thread that watches the ending signals: ") + e.what());
  }
  return std::unique_ptr<EndSignals>(new EndSignals(std::move(state)));
}

}  // namespace quorlin::platform
