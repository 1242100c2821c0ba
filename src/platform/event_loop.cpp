/*
 * Runs posted jobs one at a time on whichever thread is inside run(). mu_ guards the queue, the
 * stop and busy flags and the main thread id. post appends and wakes cv_. idle_cv_ wakes wait_idle
 * once the queue drains or the loop stops. quit sets stopped_ and joins the loop's own thread.
 */
#include "platform/event_loop.h"

namespace quorlin::platform {

QueueEventLoop::~QueueEventLoop() {
  quit();
  if (thread_.joinable()) thread_.detach();  // destroyed from its own thread
}

bool QueueEventLoop::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

bool QueueEventLoop::is_main_thread() const {
  std::lock_guard lock(mu_);
  return main_id_ == std::this_thread::get_id();
}

void QueueEventLoop::run() {
  std::unique_lock lock(mu_);
  main_id_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    // Stopping wins over queued work: remaining jobs are not run.
    if (stopped_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_job_ = true;
    // The lock is released while the job runs, so the job may post more work without deadlocking.
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A failing job does not take the loop down.
    }
    // The job and anything it captured are destroyed before the lock is taken again.
    job = nullptr;
    lock.lock();
    running_job_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  std::deque<Job> dropped;
  // Queued jobs are moved out and destroyed after unlocking, since their destructors may run code
  // that takes mu_.
  dropped.swap(queue_);
  idle_cv_.notify_all();
  lock.unlock();
  dropped.clear();  // breaks the promises of callers still waiting
}

void QueueEventLoop::start_thread() {
  std::promise<void> started;
  auto f = started.get_future();
  thread_ = std::thread([this, &started] {
    {
      std::lock_guard lock(mu_);
      // main_id_ is set before `started` is fulfilled, so is_main_thread answers correctly once
      // start_thread returns.
      main_id_ = std::this_thread::get_id();
    }
    started.set_value();
    run();
  });
  f.wait();
}

void QueueEventLoop::quit() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Joining from the loop's own thread would throw, so that case only stops the loop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool QueueEventLoop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool QueueEventLoop::is_idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && !running_job_;
}

bool QueueEventLoop::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // A stopped loop counts as idle, so waiters return after quit instead of timing out.
  return idle_cv_.wait_for(lock, timeout, [&] { return stopped_ || (queue_.empty() && !running_job_); });
}

}  // namespace quorlin::platform
