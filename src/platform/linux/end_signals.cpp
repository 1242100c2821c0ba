#include "platform/linux/end_signals.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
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
// The thread that keeps the signals for the program it execs (keep_for_exec),
// or 0.
std::atomic<pid_t> g_kept_for{0};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Sends `signal` to thread `tid` of this process, which holds it blocked:
// it stays pending there, also across exec.
void send_to(pid_t tid, int signal) { (void)::syscall(SYS_tgkill, ::getpid(), tid, signal); }

extern "C" void on_ending_signal(int signal) {
  const int saved = errno;
  if (const pid_t kept = g_kept_for.load(); kept != 0) {
    send_to(kept, signal);
    errno = saved;
    return;
  }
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
  if (before == 0) {
    first_ = event;
    return Step::kBegins;
  }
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
  // Which of them this watch took (not those ignored when it started).
  std::array<bool, kEndingSignals.size()> installed{};
  gulong closed_handler = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  std::mutex mu;
  EndEvents events;
  // The events that came before attach(), in order.
  std::vector<int> kept;
  bool attached = false;
  std::function<void(int)> begin;
  // The thread that keeps the signals for the program it execs, or 0.
  pid_t kept_for = 0;

  // What the events make the application do (its handler, and the lines
  // logged), in order, on a thread of their own: the handler and the log
  // may wait on the program's output (a full pipe, a stopped terminal), and
  // the watching thread stays free for a repeat, which ends the program at
  // once whatever they wait for.
  std::thread teller;
  std::mutex teller_mu;
  std::condition_variable teller_cv;
  std::deque<std::function<void()>> told;
  bool teller_stops = false;

  void tell(std::function<void()> what) {
    std::lock_guard lock(teller_mu);
    told.push_back(std::move(what));
    teller_cv.notify_one();
  }
  void run_teller() {
    std::unique_lock lock(teller_mu);
    for (;;) {
      teller_cv.wait(lock, [&] { return teller_stops || !told.empty(); });
      if (told.empty()) return;
      std::function<void()> next = std::move(told.front());
      told.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
  }

  // The signals delivered since the last look, each delivery in turn.
  static gboolean woken(gint fd, GIOCondition, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    std::unique_lock lock(s->mu);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      const unsigned now = g_received[i].load();
      for (; s->taken[i] != now; ++s->taken[i]) {
        if (s->kept_for != 0) {
          // Counted as it came, before keep_for_exec: kept all the same.
          send_to(s->kept_for, kEndingSignals[i]);
        } else {
          s->take(kEndingSignals[i], lock);
        }
      }
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<State*>(data)->take_alone(EndEvents::kSessionBusGone);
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
    if (g_dbus_connection_is_closed(bus)) s->take_alone(EndEvents::kSessionBusGone);
  }

  // One event, on the watching thread, with `lock` (of mu) held. Nothing
  // here waits: what the application does is told on the teller's thread.
  void take(int event, std::unique_lock<std::mutex>& lock) {
    if (kept_for != 0) return;  // the bus's end after keep_for_exec: the relaunch goes on
    const EndEvents::Step step = events.take(event);
    if (step == EndEvents::Step::kAtOnce) {
      lock.unlock();
      end_at_once(again_status(event),
                  received(event) + " again: the program ends at once, once the writes under way are made");
    }
    if (!attached) {
      kept.push_back(event);
      return;
    }
    if (step == EndEvents::Step::kBegins) {
      tell([start = begin, event] { start(event); });
      return;
    }
    tell([event] { log::info("app", "{}: it joins the end under way", received(event)); });
  }
  void take_alone(int event) {
    std::unique_lock lock(mu);
    take(event, lock);
  }

  ~State() {
    stopping = true;
    g_main_context_wakeup(context);
    if (thread.joinable()) thread.join();
    {
      std::lock_guard lock(teller_mu);
      teller_stops = true;
      teller_cv.notify_one();
    }
    if (teller.joinable()) teller.join();
    if (GDBusConnection* bus = g_session_bus.load(); bus != nullptr && closed_handler != 0) {
      g_signal_handler_disconnect(bus, closed_handler);
    }
    // The signals have their default action (or what they had) again.
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed[i]) ::sigaction(kEndingSignals[i], &before[i], nullptr);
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
    // What the program's starter ignored stays ignored (nohup: SIGHUP; a
    // background job of a shell without job control: SIGINT). The
    // disposition survives exec, the launcher's and a relaunch's alike.
    if (::sigaction(kEndingSignals[i], nullptr, &state->before[i]) == 0 && state->before[i].sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = &on_ending_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    state->installed[i] = ::sigaction(kEndingSignals[i], &action, &state->before[i]) == 0;
  }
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
    state->teller = std::thread([s] { s->run_teller(); });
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
  std::unique_lock lock(s.mu);
  s.begin = std::move(begin);
  s.attached = true;
  std::vector<int> kept;
  kept.swap(s.kept);
  // The first kept event's end is begun here, before this returns: the
  // handler runs outside the lock, so that a repeat meanwhile still ends
  // the program at once.
  if (kept.empty()) return;
  const std::function<void(int)> start = s.begin;
  lock.unlock();
  start(kept.front());
  for (std::size_t i = 1; i < kept.size(); ++i) {
    s.tell([event = kept[i]] { log::info("app", "{}: it joins the end under way", received(event)); });
  }
}

std::optional<int> EndSignals::keep_for_exec() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.kept_for != 0) return std::nullopt;
  // An end event taken already: its end goes on, the relaunch is given up.
  if (const std::optional<int> first = s.events.first()) return first;
  hold_ending_signals();
  s.kept_for = static_cast<pid_t>(::syscall(SYS_gettid));
  // Each signal from here on: its handler, on whichever thread, sends it
  // to this one, where it waits.
  g_kept_for.store(s.kept_for);
  // Those counted before, not yet looked at: kept too.
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    const unsigned now = g_received[i].load();
    for (; s.taken[i] != now; ++s.taken[i]) send_to(s.kept_for, kEndingSignals[i]);
  }
  return std::nullopt;
}

}  // namespace quorlin::platform
