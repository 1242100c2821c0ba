#include "lib/facilities/sql_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorlin::shell::facilities {

struct SqlPool::State : std::enable_shared_from_this<State> {
  State(std::size_t max, std::chrono::milliseconds idle_for) : max_threads(std::max<std::size_t>(max, 1)), idle(idle_for) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle;
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::shared_ptr<Strand>> ready;  // strands with jobs, waiting for a thread
  std::size_t threads = 0;
  std::size_t idle_threads = 0;

  // Under `mu`: a strand that has work gets a thread, now or when one frees.
  // False when no thread runs and none could be started.
  bool schedule(std::shared_ptr<Strand> strand) {
    ready.push_back(std::move(strand));
    if (idle_threads >= ready.size()) {
      work.notify_one();
      return true;
    }
    if (threads >= max_threads) return true;  // a busy thread takes it when it is done
    ++threads;
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error&) {
      --threads;
      if (threads == 0) {
        ready.pop_back();
        return false;
      }
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle_threads;
      const bool woken = work.wait_for(lock, idle, [this] { return !ready.empty(); });
      --idle_threads;
      if (!woken) break;
      std::shared_ptr<Strand> strand = std::move(ready.front());
      ready.pop_front();
      if (strand->jobs_.empty()) {  // its queued jobs were taken out
        strand->scheduled_ = false;
        continue;
      }
      Job job = std::move(strand->jobs_.front());
      strand->jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job answers its own call; nothing it throws may end the thread.
      }
      job = nullptr;
      lock.lock();
      // One job per turn: a strand with more work queues again behind the
      // others, so no connection keeps a thread from the rest.
      if (strand->jobs_.empty()) {
        strand->scheduled_ = false;
      } else {
        ready.push_back(std::move(strand));
      }
    }
    --threads;
  }
};

bool SqlPool::Strand::post(Job job) {
  std::lock_guard lock(pool_->mu);
  jobs_.push_back(std::move(job));
  if (scheduled_) return true;
  scheduled_ = true;
  if (pool_->schedule(shared_from_this())) return true;
  scheduled_ = false;
  jobs_.pop_back();
  return false;
}

std::deque<SqlPool::Job> SqlPool::Strand::take_queued() {
  std::lock_guard lock(pool_->mu);
  std::deque<Job> out;
  out.swap(jobs_);
  return out;
}

SqlPool::SqlPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(max_threads, idle)) {}

std::shared_ptr<SqlPool::Strand> SqlPool::strand() { return std::make_shared<Strand>(state_); }

std::size_t SqlPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t SqlPool::max_threads() const { return state_->max_threads; }

std::size_t sql_pool_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 8);
}

}  // namespace quorlin::shell::facilities
