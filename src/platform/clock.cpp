/*
 * Provides time sources: a UTC stamp formatter, a timer queue, a real clock that fires timers on
 * its own thread, and a virtual clock whose time moves only when advanced. Each clock guards its
 * TimerQueue with mu_. RealClock's thread sleeps until the earliest deadline or a notify, while
 * VirtualClock fires due timers on the advancing thread and runs its settle hook between them.
 */
#include "platform/clock.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorlin::platform {

// Drops sub-second parts, so 2024-03-05 07:08:09.9 UTC gives "20240305T070809Z".
std::string compact_utc_stamp(WallTime t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

TimerId TimerQueue::add(Instant deadline, std::function<void()> fire) {
  TimerId id = next_id_++;
  timers_.emplace(Key{deadline, id}, std::move(fire));
  // index_ maps each id back to its deadline so cancel can rebuild the timers_ key without a scan.
  index_.emplace(id, deadline);
  return id;
}

bool TimerQueue::cancel(TimerId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  timers_.erase(Key{it->second, id});
  index_.erase(it);
  return true;
}

std::function<void()> TimerQueue::pop_due(Instant now) {
  // An empty function means nothing is due; callers test it as a bool.
  if (timers_.empty() || timers_.begin()->first.deadline > now) return {};
  auto node = timers_.extract(timers_.begin());
  index_.erase(node.key().id);
  return std::move(node.mapped());
}

std::optional<Instant> TimerQueue::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.deadline;
}

// ---- RealClock ----

RealClock::RealClock() : thread_([this] { run(); }) {}

RealClock::~RealClock() {
  {
    std::lock_guard lock(mu_);
    // Setting the flag under the lock means run cannot miss it between its check and its wait.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerId RealClock::schedule(Instant deadline, std::function<void()> fire) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = queue_.add(deadline, std::move(fire));
  }
  // Wakes run so a new deadline earlier than the one it sleeps toward is not missed.
  cv_.notify_all();
  return id;
}

bool RealClock::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  return queue_.cancel(id);
}

void RealClock::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (auto fire = queue_.pop_due(now())) {
      // The callback runs unlocked so it may schedule or cancel without deadlocking on mu_.
      lock.unlock();
      fire();
      lock.lock();
      continue;
    }
    if (auto next = queue_.next_deadline()) {
      cv_.wait_until(lock, *next);
    } else {
      cv_.wait(lock);
    }
  }
}

// ---- VirtualClock ----

WallTime VirtualClock::default_wall_start() {
  // 2026-01-31 09:05:07 UTC: a fixed, recognisable instant for log lines.
  return WallTime{} + std::chrono::seconds(1769850307);
}

VirtualClock::VirtualClock(WallTime wall_start)
    : now_(Instant{} + std::chrono::hours(1)), wall_start_(wall_start), start_(now_) {}

Instant VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

TimerId VirtualClock::schedule(Instant deadline, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return queue_.add(deadline, std::move(fire));
}

bool VirtualClock::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  return queue_.cancel(id);
}

void VirtualClock::set_settle_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  settle_ = std::move(hook);
}

Duration VirtualClock::room() const {
  std::lock_guard lock(mu_);
  return start_ + kSpan - now_;
}

// Clamping to room keeps now() + d from passing the end of the span.
void VirtualClock::advance(Duration d) { advance_to(now() + std::min(d, room())); }

void VirtualClock::advance_to(Instant target) {
  target = std::min(target, start_ + kSpan);
  // Serialises whole advances; mu_ stays released while callbacks and the settle hook run, so they
  // may schedule timers.
  std::lock_guard serial(advance_mu_);
  auto settle = [this] {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = settle_;
    }
    if (hook) hook();
  };
  settle();
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      auto next = queue_.next_deadline();
      if (!next || *next > target) break;
      // Time jumps to each timer's deadline before it fires: with timers at +1s and +3s, advancing
      // to +5s lets callbacks read 1s, then 3s, before now reaches 5s.
      if (*next > now_) now_ = *next;
      fire = queue_.pop_due(now_);
    }
    if (fire) {
      fire();
      settle();
    }
  }
  {
    std::lock_guard lock(mu_);
    // Time never moves back; an earlier target leaves now_ unchanged.
    if (target > now_) now_ = target;
  }
  settle();
}

}  // namespace quorlin::platform
