#include "platform/linux/end_signals.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/end_at_once.h"
#include "platform/linux/ending_signal_set.h"
#include "platform/linux/session_bus.h"
#include "platform/log.h"

namespace quorlin::platform {

namespace {

// Each delivery of a signal is counted by the handler, and the watching
// thread woken through an eventfd: two deliveries are two events however
// late the thread runs (GLib's own signal sources fold them into one).
std::array<std::atomic<unsigned>, kEndingSignals.size()> g_received{};
std::atomic<int> g_wake{-1};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_ending_signal(int signal) {
  const int saved = errno;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal) g_received[i].fetch_add(1);
  }
  const std::uint64_t one = 1;
  if (const int fd = g_wake.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
}

// The session bus's shared connection, held until the process ends once
// taken: a user that asks for the bus later (g_bus_get) gets this one, its
// exit-on-close off, also after it closed.
std::atomic<GDBusConnection*> g_session_bus{nullptr};

}  // namespace

EndEvents::Step EndEvents::take(int event) {
  const std::uint64_t bit = std::uint64_t{1} << (static_cast<unsigned>(event) & 63u);
  const std::uint64_t before = seen_;
  seen_ |= bit;
  if (before == 0) return Step::kBegins;
  // The bus closes once; a repeat is a signal's.
  if ((before & bit) != 0 && event != kSessionBusGone) return Step::kAtOnce;
  return Step::kJoins;
}

struct EndSignals::State {
  GMainContext* context = g_main_context_new();
  int wake = -1;
  GSource* wake_source = nullptr;
  // The deliveries of each signal already acted on.
  std::array<unsigned, kEndingSignals.size()> taken{};
  std::array<struct sigaction, kEndingSignals.size()> before{};
  bool installed = false;
  gulong closed_handler = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  std::mutex mu;
  EndEvents events;
  // The events that came before attach(), in order.
  std::vector<int> kept;
  bool attached = false;
  std::function<void(int)> begin;

  // The signals delivered since the last look, each delivery in turn.
  static gboolean woken(gint fd, GIOCondition, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      const unsigned now = g_received[i].load();
      for (; s->taken[i] != now; ++s->taken[i]) s->take(kEndingSignals[i]);
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<State*>(data)->take(EndEvents::kSessionBusGone);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* s = static_cast<State*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr) return;  // no bus to be had: nothing to watch
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // One reference is held until the process ends (g_bus_get answers the
    // same connection each time).
    GDBusConnection* held = nullptr;
    if (g_session_bus.compare_exchange_strong(held, bus)) {
      held = bus;
    } else {
      g_object_unref(bus);
    }
    bus = held;
    if (s->stopping.load()) return;
    s->closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(&State::on_bus_closed), s);
    if (g_dbus_connection_is_closed(bus)) s->take(EndEvents::kSessionBusGone);
  }

  // One event, on the watching thread.
  void take(int event) {
    std::unique_lock lock(mu);
    const EndEvents::Step step = events.take(event);
    if (step == EndEvents::Step::kAtOnce) {
      log::info("app", "{} again: the program ends at once, once the writes under way are made",
                received(event));
      lock.unlock();
      end_at_once(again_status(event));
    }
    if (!attached) {
      kept.push_back(event);
      return;
    }
    if (step == EndEvents::Step::kBegins) {
      const std::function<void(int)> start = begin;
      lock.unlock();
      start(event);
      return;
    }
    log::info("app", "{}: it joins the end under way", received(event));
  }

  ~State() {
    stopping = true;
    g_main_context_wakeup(context);
    if (thread.joinable()) thread.join();
    if (GDBusConnection* bus = g_session_bus.load(); bus != nullptr && closed_handler != 0) {
      g_signal_handler_disconnect(bus, closed_handler);
    }
    // The signals have their default action (or what they had) again.
    if (installed) {
      for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &before[i], nullptr);
    }
    g_wake.store(-1);
    if (wake_source != nullptr) {
      g_source_destroy(wake_source);
      g_source_unref(wake_source);
    }
    if (wake >= 0) ::close(wake);
    // What is still queued for it (an answer of the bus) goes with it.
    while (g_main_context_iteration(context, FALSE)) {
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

std::string EndSignals::received(int event) {
  if (event == EndEvents::kSessionBusGone) return "the session bus closed";
  return name(event) + " received";
}

EndSignals::EndSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

EndSignals::~EndSignals() = default;

Result<std::unique_ptr<EndSignals>> EndSignals::start(Options options) {
  auto state = std::make_unique<State>();
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return fail(std::string("cannot watch the ending signals: ") + std::strerror(errno));
  state->wake_source = g_unix_fd_source_new(state->wake, G_IO_IN);
  g_source_set_callback(state->wake_source, G_SOURCE_FUNC(&State::woken), state.get(), nullptr);
  g_source_attach(state->wake_source, state->context);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) state->taken[i] = g_received[i].load();
  g_wake.store(state->wake);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = &on_ending_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kEndingSignals[i], &action, &state->before[i]);
  }
  state->installed = true;
  State* s = state.get();
  if (options.session_bus && session_bus_set()) {
    // Made here, with this context the thread's default, the shared
    // connection reports its closing on the watching thread. Asked for
    // before anyone else in the program asks, so that they all get this
    // one (g_bus_get shares it).
    g_main_context_push_thread_default(s->context);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::on_bus, s);
    g_main_context_pop_thread_default(s->context);
  }
  try {
    state->thread = std::thread([s] {
      g_main_context_push_thread_default(s->context);
      while (!s->stopping.load()) g_main_context_iteration(s->context, TRUE);
      g_main_context_pop_thread_default(s->context);
    });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the thread that watches the ending signals: ") + e.what());
  }
  // A signal held since the program's first step comes now, to the handler
  // above.
  const sigset_t set = ending_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return std::unique_ptr<EndSignals>(new EndSignals(std::move(state)));
}

void EndSignals::attach(std::function<void(int event)> begin) {
  State& s = *state_;
  // Under the lock: an event that comes meanwhile is acted on after those
  // kept. A repeat never waits here: it ended the program as it came.
  std::lock_guard lock(s.mu);
  s.begin = std::move(begin);
  s.attached = true;
  for (std::size_t i = 0; i < s.kept.size(); ++i) {
    if (i == 0) {
      s.begin(s.kept[i]);
    } else {
      log::info("app", "{}: it joins the end under way", received(s.kept[i]));
    }
  }
  s.kept.clear();
}

}  // namespace quorlin::platform
