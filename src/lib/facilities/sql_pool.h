// The threads that serve the page databases: a bounded set shared by every
// connection. Each connection queues its work on a strand of its own, whose
// jobs run one at a time and in order, on whichever pool thread is free; a
// strand never runs on two threads at once. Threads start when work arrives
// and none is idle (up to the maximum) and end after a while without work.
// Nobody waits for a pool thread: they are detached and keep the pool's
// state alive for as long as they run.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace quorlin::shell::facilities {

class SqlPool {
 public:
  using Job = std::function<void()>;
  struct State;

  // A queue of jobs that run one at a time, in the order they were posted.
  class Strand : public std::enable_shared_from_this<Strand> {
   public:
    explicit Strand(std::shared_ptr<State> pool) : pool_(std::move(pool)) {}
    // Queues `job`. False (the job dropped, not run) when no pool thread
    // runs and none could be started.
    bool post(Job job);
    // Takes out the jobs that have not started yet.
    std::deque<Job> take_queued();

   private:
    friend struct State;
    std::shared_ptr<State> pool_;
    std::deque<Job> jobs_;  // under the pool's lock
    bool scheduled_ = false;  // waiting for a thread or running
  };

  // At most `max_threads` threads; one ends after `idle` without work.
  explicit SqlPool(std::size_t max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10));

  std::shared_ptr<Strand> strand();
  // The threads that run now (busy or idle).
  std::size_t threads() const;
  std::size_t max_threads() const;

 private:
  std::shared_ptr<State> state_;
};

// How many threads serve the page databases: as many as the machine has
// cores, at least 4 and at most 8.
std::size_t sql_pool_threads();

}  // namespace quorlin::shell::facilities
