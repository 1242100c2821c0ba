// Lines from many senders, kept in a queue per sender and taken in turns.
//
// One thread puts lines as it reads them, another takes and handles them.
// A line of a sender waits in that sender's queue; the senders with lines
// waiting take turns, one line each, so a sender with many lines waiting
// delays another's next line by at most one line of each sender. A line of
// no sender (a barrier) keeps its place among all lines: it is taken once
// every line put before it has been taken, and no line put after it is
// taken before it. The lines of one sender are taken in the order put.
//
// What waits is bounded. A sender's small lines wait up to `sender_bytes`
// (a line past that is refused at once: put() answers kSenderFull and keeps
// nothing); the small lines of everyone together up to `total_bytes` (the
// putting thread then waits until lines have been taken). A large line
// (more than `small_line` bytes) waits in its sender's queue as any other,
// but put() returns only once it has been handled (done()), so at most one
// large line is held at a time and the reader holds none meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorlin::text {

class TurnQueue {
 public:
  struct Limits {
    std::size_t sender_bytes;  // the small lines of one sender
    std::size_t total_bytes;   // the small lines of all senders and barriers
    std::size_t small_line;    // a line of more bytes is large
  };
  // What a waiting line is counted as beyond its text (the queue's own
  // bookkeeping).
  static constexpr std::size_t kLineOverhead = 128;

  struct Item {
    std::string line;
    std::uint8_t tag = 0;  // the caller's, given back as put
    std::size_t counted = 0;  // what it counts against the bounds (0: large)
    bool large = false;
    std::optional<std::string> sender;
  };

  enum class Put : std::uint8_t { kQueued, kSenderFull, kStopped };

  explicit TurnQueue(Limits limits) : limits_(limits) {}
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Puts `line` in the queue of `sender`, or as a barrier without one.
  // Waits for room (small lines), or until the line is handled (large
  // ones); kStopped once stop() was called.
  Put put(std::string line, std::optional<std::string> sender, std::uint8_t tag = 0);
  // No more lines come: take() answers nullopt once the queue is empty.
  void close();

  // The next line in turn; waits for one. nullopt when closed and empty,
  // or stopped.
  std::optional<Item> take();
  // The taken `item` has been handled (a large one lets its put() return).
  void done(const Item& item);
  // Nothing more is taken: put() returns kStopped from now on.
  void stop();

  // What waits now (for tests): lines, and bytes counted.
  std::size_t waiting_lines() const;
  std::size_t waiting_bytes() const;

 private:
  // The lines between two barriers: each sender's queue, the senders with
  // lines in turn order, and the barrier that ends it.
  struct Stretch {
    std::map<std::string, std::deque<Item>, std::less<>> senders;
    std::deque<std::string> turns;
    std::optional<Item> barrier;
  };
  Stretch& open_stretch();  // with mu_

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Stretch> stretches_;
  std::map<std::string, std::size_t, std::less<>> sender_bytes_;
  std::size_t total_ = 0;
  std::size_t lines_ = 0;
  std::size_t large_ = 0;  // large lines put and not yet handled
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace quorlin::text
