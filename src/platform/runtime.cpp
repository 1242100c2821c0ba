/*
 * Implements self-sizing thread pools and the Runtime built on them. A ThreadPool keeps a job
 * queue, a map of live threads keyed by id, and a list of threads that ended by themselves;
 * submit's reap or shutdown joins those outside the lock. Runtime runs tasks on one pool and
 * blocking jobs on another. It counts busy work in busy_ under mu_ so that wait_idle can tell when
 * everything has settled. Sleeps are clock timers that wake their thread through sleep_cv_, and
 * stopping_ is atomic so it can be checked without the lock.
 */
#include "platform/runtime.h"

#include <fmt/format.h>

namespace quorlin::platform {

namespace {
// Set on a thread only while it runs a spawned task; sleep_until uses it to decide whether the
// sleeper stops counting as busy.
thread_local bool t_in_task = false;
}

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    // Rethrowing recovers the message of a std::exception; anything else gets the plain text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("task failed: {}", ex.what());
  } catch (...) {
    return "task failed";
  }
}
}  // namespace detail

// ---- ThreadPool ----

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_exit,
                       std::size_t max_aside)
    : name_(std::move(name)), max_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit), max_aside_(max_aside) {}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // A thread starts only when fewer threads wait than jobs are queued and the cap allows one.
    // Example: max 2, none aside, both threads busy (waiting_ 0) and one job queued: no thread
    // starts and the job waits in the queue.
    if (waiting_ < queue_.size() && threads_.size() < max_ + aside_) {
      const std::uint64_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { worker(id); }));
    } else {
      cv_.notify_one();
    }
  }
  // Ended threads are joined here, outside mu_.
  reap();
  return true;
}

bool ThreadPool::step_aside() {
  std::lock_guard lock(mu_);
  if (stopping_ || aside_ >= max_aside_) return false;
  // Each job standing aside raises the thread cap by one.
  ++aside_;
  // A queued job that no free thread takes gets a thread in its place.
  if (waiting_ < queue_.size() && threads_.size() < max_ + aside_) {
    const std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id] { worker(id); }));
  }
  return true;
}

void ThreadPool::step_back() {
  std::lock_guard lock(mu_);
  // This lowers the cap again; a surplus thread leaves after its current job (see the check after
  // job()).
  --aside_;
}

void ThreadPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void ThreadPool::worker(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The deadline is set once per idle spell, so a wakeup that finds the queue empty again does
    // not restart the idle time.
    const auto deadline = std::chrono::steady_clock::now() + idle_exit_;
    while (queue_.empty() && !stopping_) {
      // waiting_ lets submit know whether a waiting thread can take a new job.
      ++waiting_;
      const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
      --waiting_;
      if (!woken && queue_.empty() && !stopping_) {
        // Idle long enough: this thread ends, and a later submit (or the
        // shutdown) joins it.
        auto self = threads_.find(id);
        // A thread cannot join itself, so it hands its own std::thread to ended_ for another
        // thread to join.
        ended_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
    }
    // During shutdown the thread objects were already moved out by shutdown, which joins them.
    if (queue_.empty()) return;  // stopping and drained
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    // Reset outside mu_, so destructors of the job's captures run without the lock held.
    job = nullptr;
    lock.lock();
    if (!stopping_ && threads_.size() > max_ + aside_) {
      // A job that stood aside came back: the pool has a thread too many.
      auto self = threads_.find(id);
      ended_.push_back(std::move(self->second));
      threads_.erase(self);
      return;
    }
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Workers keep taking queued jobs until the queue is empty, so every job queued before this is
    // still run.
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    for (auto& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) {
    // A job that shuts down its own pool cannot join its own thread, so that thread is detached.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

// ---- Runtime ----

Runtime::Runtime(Clock& clock, RuntimeLimits limits)
    : clock_(clock),
      workers_("worker", limits.workers, limits.idle_exit),
      blocking_("blocking", limits.blocking, limits.idle_exit, limits.blocking_aside) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::in_task() { return t_in_task; }

void Runtime::begin_work() {
  std::lock_guard lock(mu_);
  ++busy_;
}

void Runtime::end_work() {
  std::lock_guard lock(mu_);
  if (--busy_ == 0) idle_cv_.notify_all();
}

bool Runtime::spawn(Job job) {
  if (stopping_) return false;
  // Counted busy before queuing so that is_idle never sees zero between spawn and the task's
  // start; the count is undone if the pool refuses the job.
  begin_work();
  bool queued = workers_.submit([this, job = std::move(job)]() mutable {
    t_in_task = true;
    try {
      job();
    } catch (...) {
      // A failed task ends alone; it takes nothing else down.
    }
    // The job is destroyed before end_work, so its captures are released while the task still
    // counts as busy.
    job = nullptr;
    t_in_task = false;
    end_work();
  });
  if (!queued) end_work();
  return queued;
}

void Runtime::spawn_after(Duration delay, Job job) {
  if (stopping_) return;
  // Nothing is counted busy during the delay; a job whose timer fires after shutdown is dropped.
  clock_.schedule(clock_.now() + delay, [this, job = std::move(job)]() mutable {
    if (!stopping_) spawn(std::move(job));
  });
}

bool Runtime::sleep(Duration d) { return sleep_until(clock_.now() + d); }

bool Runtime::sleep_until(Instant deadline) {
  if (stopping_) return false;
  if (clock_.now() >= deadline) return true;
  struct State {
    bool done = false;
  };
  // Shared with the timer callback, which may run after this call has returned when cancel comes
  // too late.
  auto state = std::make_shared<State>();
  const bool counted = t_in_task;
  TimerId id = clock_.schedule(deadline, [this, state, counted] {
    std::lock_guard lock(mu_);
    state->done = true;
    // Counting the task busy again here, before done is set, keeps wait_idle from seeing idle
    // between wake-up and resume.
    if (counted) ++busy_;  // the sleeper is busy again from the moment it is woken
    sleep_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (counted && --busy_ == 0) idle_cv_.notify_all();
  sleep_cv_.wait(lock, [&] { return state->done || stopping_.load(); });
  // Woken by shutdown. cancel is called without mu_ because the timer callback itself locks mu_.
  if (!state->done) {
    lock.unlock();
    bool cancelled = clock_.cancel(id);
    lock.lock();
    if (cancelled && counted) ++busy_;
    // If the timer fired meanwhile it already counted the task busy again.
    return false;
  }
  return true;
}

void Runtime::shutdown() {
  // Only the first call acts. Notifying under mu_ keeps a sleeper that is between its check and
  // its wait from missing the wake-up.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    sleep_cv_.notify_all();
  }
  workers_.shutdown();
  blocking_.shutdown();
}

bool Runtime::blocking_wait_aside(bool waiting) {
  if (waiting) return blocking_.step_aside();
  blocking_.step_back();
  return true;
}

bool Runtime::is_idle() const {
  std::lock_guard lock(mu_);
  return busy_ == 0;
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wakeups; the answer is false only if busy_ is still
  // nonzero at the timeout.
  return idle_cv_.wait_for(lock, timeout, [&] { return busy_ == 0; });
}

// ---- Interval ----

Interval::Interval(Runtime& runtime, Duration period)
    : runtime_(runtime), period_(period), next_(runtime.clock().now()) {}

// Example: period 10s, created at 0. The first tick is due at 0 and returns at once. Called at 35,
// the ticks due at 10, 20 and 30 each return without sleeping.
bool Interval::tick() {
  Instant due = next_;
  next_ += period_;
  if (runtime_.clock().now() >= due) return !runtime_.is_shutting_down();
  return runtime_.sleep_until(due);
}

}  // namespace quorlin::platform
