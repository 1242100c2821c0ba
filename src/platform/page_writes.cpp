/*
 * Counts the writes under way in one process-wide Count guarded by a mutex. begin raises the
 * count, Held::end lowers it, and the end that brings it to zero wakes every waiter.
 * wait_done_then_close sets closed after its wait. Nothing in this file clears closed again, so
 * every later begin blocks for good.
 */
#include "platform/page_writes.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorlin::platform {

namespace {

struct Count {
  std::mutex mu;
  std::condition_variable done;
  std::size_t under_way = 0;
  bool closed = false;
};

// Never destroyed: a write ends on its own thread, also after main().
Count& count() {
  static Count* const c = new Count();
  return *c;
}

}  // namespace

PageWrites::Held& PageWrites::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // Ends the write this Held already carries before taking over the other's, so a reassignment
    // never loses a decrement.
    end();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void PageWrites::Held::end() noexcept {
  // The exchange makes end idempotent: only the first call on a held write lowers the count.
  if (!std::exchange(held_, false)) return;
  Count& c = count();
  std::lock_guard lock(c.mu);
  if (--c.under_way == 0) c.done.notify_all();
}

PageWrites::Held PageWrites::begin() {
  Count& c = count();
  {
    std::unique_lock lock(c.mu);
    // After an end at once's wait: this thread waits for the process to end.
    c.done.wait(lock, [&] { return !c.closed; });
    ++c.under_way;
  }
  Held held;
  held.held_ = true;
  return held;
}

std::size_t PageWrites::under_way() {
  Count& c = count();
  std::lock_guard lock(c.mu);
  return c.under_way;
}

bool PageWrites::wait_done(std::chrono::steady_clock::time_point deadline) {
  Count& c = count();
  std::unique_lock lock(c.mu);
  return c.done.wait_until(lock, deadline, [&] { return c.under_way == 0; });
}

bool PageWrites::wait_done_then_close(std::chrono::steady_clock::time_point deadline) {
  Count& c = count();
  std::unique_lock lock(c.mu);
  // closed is set even when the deadline passed with writes still under way; those writes can
  // still end, but no new one begins.
  const bool done = c.done.wait_until(lock, deadline, [&] { return c.under_way == 0; });
  c.closed = true;
  return done;
}

}  // namespace quorlin::platform
