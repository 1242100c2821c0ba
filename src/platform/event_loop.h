// The main thread's event loop: it runs posted jobs in order. Window, menu
// and tray operations belong to it; other threads post work to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "util/result.h"

namespace quorlin::platform {

inline constexpr const char* kEventLoopClosed = "the event loop is closed";

class EventLoop {
 public:
  using Job = std::function<void()>;
  virtual ~EventLoop() = default;

  // Queues `job` for the main thread; false once the loop has stopped.
  virtual bool post(Job job) = 0;
  virtual bool is_main_thread() const = 0;

  // Runs `job` at once on the main thread, else posts it without waiting.
  bool run_or_post(Job job) {
    if (is_main_thread()) {
      job();
      return true;
    }
    return post(std::move(job));
  }

  // Runs `f` on the main thread and waits for its value: inline on the main
  // thread, else posted. Fails when the loop stops before `f` has run.
  template <class F>
  auto call(F f) -> std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Status,
                                       Result<std::invoke_result_t<F>>>;
};

// The loop of the headless backend (and of tests): a queue run by whichever
// thread calls run(). It also counts its pending work, so tests on the
// virtual clock can wait until everything posted has run.
class QueueEventLoop final : public EventLoop {
 public:
  QueueEventLoop() = default;
  ~QueueEventLoop() override;

  bool post(Job job) override;
  bool is_main_thread() const override;

  // Runs jobs on the calling thread, which becomes the main thread, until
  // quit() is called. Jobs still queued then are dropped.
  void run();
  // Starts run() on a thread of its own (for tests).
  void start_thread();
  // Stops the loop: later posts fail. Joins the loop's own thread, if any,
  // unless called from it.
  void quit();
  bool stopped() const;

  bool is_idle() const;
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable idle_cv_;
  std::deque<Job> queue_;
  bool running_job_ = false;
  bool stopped_ = false;
  std::thread::id main_id_{};
  std::thread thread_;
};

template <class F>
auto EventLoop::call(F f) -> std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Status,
                                                Result<std::invoke_result_t<F>>> {
  using T = std::invoke_result_t<F>;
  using R = std::conditional_t<std::is_void_v<T>, Status, Result<T>>;
  if (is_main_thread()) {
    if constexpr (std::is_void_v<T>) {
      f();
      return Status{};
    } else {
      return R(f());
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // Only the job holds the promise: a job dropped unrun breaks it.
  bool posted = post([promise = std::move(promise), f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<T>) {
      f();
      promise->set_value(Status{});
    } else {
      promise->set_value(R(f()));
    }
  });
  if (!posted) return R(fail(kEventLoopClosed));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return R(fail(kEventLoopClosed));  // dropped unrun when the loop stopped
  }
}

}  // namespace quorlin::platform
