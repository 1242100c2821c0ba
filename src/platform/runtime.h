// The asynchronous runtime: tasks on a pool of worker threads, a separate pool
// for blocking jobs, delayed tasks, sleeps and intervals, all timed by one
// Clock. Tasks here are plain functions that may block their thread (waiting
// on the main thread, on a blocking job or on a sleep). Each pool grows to a
// maximum while every thread is busy, queues what comes beyond it, and lets a
// thread go after it has been idle a while. That cannot deadlock as long as
// waits point one way only: the main thread never waits on a task or a
// blocking job, and a blocking job never waits on a task or on another
// blocking job; a task may wait on the main thread and on blocking jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/memory_budget.h"
#include "util/result.h"

namespace quorlin::platform {

using Job = std::function<void()>;

// A pool of at most `max_threads` threads: a job starts a new thread when no
// thread is free and the pool is below its maximum, and waits in order for a
// free thread beyond it. A thread idle for `idle_exit` ends. A job that
// waits for something outside the pool may step aside while it waits (at
// most `max_aside` at once): it is not counted then, and the pool may start
// another thread in its place.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_exit,
             std::size_t max_aside = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once the pool is shutting down.
  bool submit(Job job);
  // Stops accepting jobs, runs what is queued, joins every thread.
  void shutdown();
  // The threads running now (ended ones not counted).
  std::size_t thread_count() const;
  std::size_t max_threads() const { return max_; }
  // Called by a job of this pool before it waits: false (counted as ever)
  // when max_aside jobs stand aside already. After a true, step_back()
  // once the wait is over.
  bool step_aside();
  void step_back();

 private:
  void worker(std::uint64_t id);
  // Joins the threads that have ended by themselves.
  void reap();
  const std::string name_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_exit_;
  const std::size_t max_aside_;
  std::size_t aside_ = 0;  // jobs standing aside now
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::uint64_t next_id_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

// The sizes of a runtime's pools.
struct RuntimeLimits {
  // Tasks mostly wait on the main thread, the clock or a blocking job; more
  // than this many at once wait their turn.
  std::size_t workers = 64;
  std::size_t blocking = 32;
  std::chrono::milliseconds idle_exit{10000};
  // Blocking jobs that wait for room in the pages' memory stand aside from
  // the blocking pool (Runtime::blocking_wait_aside): at most this many.
  std::size_t blocking_aside = 1024;
};

template <class T>
class BlockingHandle;

class Runtime {
 public:
  explicit Runtime(Clock& clock, RuntimeLimits limits = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Clock& clock() const { return clock_; }

  // Runs `job` as a task on a worker thread. False once shut down.
  bool spawn(Job job);
  // Runs `job` as a task once `delay` has passed on the runtime's clock.
  void spawn_after(Duration delay, Job job);
  // Runs `f` on the blocking pool; the handle yields its result, or a failure
  // text when the job threw or could not run.
  template <class F>
  auto spawn_blocking(F f) -> BlockingHandle<std::invoke_result_t<F>>;

  // Blocks the calling thread for `d` of the runtime's clock. Answers false
  // when the runtime shuts down first.
  bool sleep(Duration d);
  bool sleep_until(Instant deadline);

  // Stops timers and pools; sleeping tasks wake with false.
  void shutdown();
  bool is_shutting_down() const { return stopping_.load(); }

  // Work accounting, for deterministic tests on the virtual clock: a task is
  // busy from spawn until it ends, except while it sleeps.
  bool is_idle() const;
  // Waits until no task is busy; answers false on timeout (real time).
  bool wait_idle(std::chrono::milliseconds timeout) const;

  // Whether the calling thread runs a task of a runtime (counted busy).
  static bool in_task();

  // Threads running in the two pools now (for tests and diagnostics).
  std::size_t worker_threads() const { return workers_.thread_count(); }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }

  // For a blocking job that waits for something outside the runtime (room
  // in the pages' memory): with `waiting` it steps aside from the blocking
  // pool, which may start another thread in its place (false when it may
  // not: blocking_aside jobs stand aside already); without, after a true,
  // it counts as one of the pool's threads again.
  bool blocking_wait_aside(bool waiting);

  // For the blocking pool's jobs, and for a task that waits for something
  // outside the runtime (a dialog's answer): it ends its work while it
  // waits, and whoever wakes it begins it again before waking it.
  void begin_work();
  void end_work();

 private:
  friend class Interval;
  Clock& clock_;
  ThreadPool workers_;
  ThreadPool blocking_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  std::condition_variable sleep_cv_;
  long busy_ = 0;
  std::atomic<bool> stopping_{false};
};

// An interval whose first tick completes at once; later ticks are due one
// period apart from the start, and overdue ticks complete back to back.
class Interval {
 public:
  Interval(Runtime& runtime, Duration period);
  // Waits for the next tick; false when the runtime shuts down.
  bool tick();

 private:
  Runtime& runtime_;
  Duration period_;
  Instant next_;
};

template <class T>
class BlockingHandle {
 public:
  explicit BlockingHandle(std::shared_future<Result<T>> f) : future_(std::move(f)) {}
  Result<T> wait() const { return future_.get(); }

 private:
  std::shared_future<Result<T>> future_;
};

template <>
class BlockingHandle<void> {
 public:
  explicit BlockingHandle(std::shared_future<Status> f) : future_(std::move(f)) {}
  Status wait() const { return future_.get(); }
  // The job's failure when it is known without waiting: the job could not
  // run (the runtime shut down) or has already ended by throwing.
  std::optional<std::string> failed_now() const {
    if (future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    const Status& st = future_.get();
    if (st) return std::nullopt;
    return st.error();
  }

 private:
  std::shared_future<Status> future_;
};

namespace detail {
std::string describe_exception(std::exception_ptr e);
}

template <class F>
auto Runtime::spawn_blocking(F f) -> BlockingHandle<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  using R = std::conditional_t<std::is_void_v<T>, Status, Result<T>>;
  auto promise = std::make_shared<std::promise<R>>();
  std::shared_future<R> future = promise->get_future().share();
  begin_work();
  bool queued = blocking_.submit([this, promise, f = std::move(f)]() mutable {
    // A job that waits for room in the pages' memory does so aside from the
    // pool: it holds none of the threads the other jobs run on.
    const MemoryBudget::WaitAside aside([this](bool waiting) { return blocking_wait_aside(waiting); });
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        promise->set_value(Status{});
      } else {
        promise->set_value(R(f()));
      }
    } catch (...) {
      promise->set_value(R(fail(detail::describe_exception(std::current_exception()))));
    }
    end_work();
  });
  if (!queued) {
    end_work();
    promise->set_value(R(fail("the runtime is shutting down")));
  }
  return BlockingHandle<T>(future);
}

}  // namespace quorlin::platform
