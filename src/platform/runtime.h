// The asynchronous runtime: tasks on a pool of worker threads, a separate pool
// for blocking jobs, delayed tasks, sleeps and intervals, all timed by one
// Clock. Tasks here are plain functions that may block their thread (waiting
// on the main thread, on a blocking job or on a sleep); the pools grow so a
// blocked task never starves another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "util/result.h"

namespace quorlin::platform {

using Job = std::function<void()>;

// A pool of threads that grows when every thread is busy, so a job that
// blocks never holds up another job.
class ThreadPool {
 public:
  explicit ThreadPool(std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once the pool is shutting down.
  bool submit(Job job);
  // Stops accepting jobs, runs what is queued, joins every thread.
  void shutdown();
  std::size_t thread_count() const;

 private:
  void worker();
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

template <class T>
class BlockingHandle;

class Runtime {
 public:
  explicit Runtime(Clock& clock);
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
