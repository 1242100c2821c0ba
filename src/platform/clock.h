// Time for the whole application: a monotonic clock with timers, and the wall
// clock for log lines. The real clock follows the system; the virtual clock
// moves only when told, so delays of seconds or hours run in microseconds.
#pragma once

#include <chrono>
#include <string>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quorlin::platform {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using TimerId = std::uint64_t;

// "20261214T142233Z": a UTC time to the second, for names of files set aside.
std::string compact_utc_stamp(WallTime t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Calls `fire` once, from the clock's own thread (real clock) or from the
  // thread that advances it (virtual clock), when `deadline` has come.
  // Timers with the same deadline fire in the order they were scheduled.
  virtual TimerId schedule(Instant deadline, std::function<void()> fire) = 0;
  // Cancels a timer that has not fired; answers whether it was still pending.
  virtual bool cancel(TimerId id) = 0;
  virtual bool is_virtual() const { return false; }
};

// Ordered timer queue shared by both clocks.
class TimerQueue {
 public:
  TimerId add(Instant deadline, std::function<void()> fire);
  bool cancel(TimerId id);
  // Removes and answers the earliest timer due at or before `now`, if any.
  std::function<void()> pop_due(Instant now);
  std::optional<Instant> next_deadline() const;
  bool empty() const { return timers_.empty(); }

 private:
  struct Key {
    Instant deadline;
    TimerId id;
    bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : id < o.id; }
  };
  std::map<Key, std::function<void()>> timers_;
  std::map<TimerId, Instant> index_;
  TimerId next_id_ = 1;
};

class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  bool cancel(TimerId id) override;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue queue_;
  bool stopping_ = false;
  std::thread thread_;
};

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime wall_start = default_wall_start());
  Instant now() const override;
  WallTime wall_now() const override;
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  bool cancel(TimerId id) override;
  bool is_virtual() const override { return true; }

  // How far the clock can move in all: a century from its start. The
  // deadlines the application reckons from the clock (now plus a delay of
  // seconds to days) and the wall time then stay far inside the 64-bit
  // nanosecond counts that hold them.
  static constexpr Duration kSpan = std::chrono::hours(24 * 36525);

  // Moves time forward by `d`, firing every timer that comes due in deadline
  // order. Time stands at each timer's deadline while it fires; after each,
  // the settle hook runs so that the work it started finishes before time
  // moves on. Time stops at the end of the clock's span (see room()).
  void advance(Duration d);
  void advance_to(Instant t);
  // How much further the clock can still move.
  Duration room() const;
  // Called after each fired timer and once at the end of advance.
  void set_settle_hook(std::function<void()> hook);

  static WallTime default_wall_start();

 private:
  mutable std::mutex mu_;
  std::mutex advance_mu_;
  Instant now_;
  WallTime wall_start_;
  Instant start_;
  TimerQueue queue_;
  std::function<void()> settle_;
};

}  // namespace quorlin::platform
