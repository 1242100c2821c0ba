// Lines from many senders, kept in a queue per sender and taken in turns.
//
// One thread puts lines as it reads them, another takes and handles them.
// A line of a sender waits in that sender's queue; the senders with lines
// waiting take turns, one line each, so a sender with many lines waiting
// delays another's next line by at most one line of each sender. A line of
// no sender (a barrier) keeps its place among all lines: it is taken once
// every line put before it has been taken, and no line put after it is
// taken before it. The lines of one sender are taken in the order put.
// A barrier waits for no sender on hold (a call taken but still being
// read): it is taken once every line before it that may be taken has been,
// and the lines of senders on hold go on after it, in their order, so that
// a line that is not a call never waits for what a held call waits for
// (which may be what the barrier lets go). A barrier put to wait for the
// senders on hold (one whose purpose is to wait) is taken only once none is.
//
// What waits is bounded. Each line counts its length, its sender's name and
// kLineOverhead. A sender's lines wait up to `sender_bytes` (a line past
// that is refused at once: put() answers kSenderFull and keeps nothing); to
// its sender a large line (more than `small_line` bytes) counts as
// `small_line` bytes, so that one large line is never refused for its size.
// All lines together wait up to `total_bytes`, a large line from when it is
// put until it has been handled (done()); the putting thread waits for room
// meanwhile. A small line alone always fits, and one large line at a time
// may be held beyond the bound when nothing of its sender (and no barrier)
// waits before it, so it is taken within one turn of each sender: a line
// larger than the bound is read and handled without holding other senders.
// So the queue holds at most `total_bytes` and one line more.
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
    std::size_t counted = 0;  // what it counts against the bound of all lines
    std::size_t charged = 0;  // what it counts against its sender's bound
    bool large = false;
    bool beyond = false;  // held in the one place beyond the bound of all lines
    bool waits_for_held = false;  // a barrier taken only once no sender is on hold
    std::uint64_t serial = 0;  // its place in the order of all lines put (from 1)
    std::optional<std::string> sender;
  };

  enum class Put : std::uint8_t { kQueued, kSenderFull, kStopped };

  explicit TurnQueue(Limits limits) : limits_(limits) {}
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Puts `line` in the queue of `sender`, or as a barrier without one
  // (waiting for the senders on hold with `waits_for_held`). Waits for room;
  // kStopped once stop() or close() was called (also while it waits), the
  // line not kept.
  Put put(std::string line, std::optional<std::string> sender, std::uint8_t tag = 0, bool waits_for_held = false);
  // No more lines come: take() answers nullopt once the queue is empty and
  // no sender is on hold. From any thread, also while another puts.
  void close();

  // The next line in turn; waits for one. nullopt when closed, empty and
  // no sender on hold, or stopped.
  std::optional<Item> take();
  // The taken `item` has been handled (a large one gives back its room).
  void done(const Item& item);
  // Takes no line of `sender` until as many release(sender) calls as hold
  // calls: a taken line that is still being read (a call whose bytes wait
  // for memory) holds its sender's later lines, and no other sender's, nor
  // a barrier (but one that waits for held senders: it waits while any
  // sender is on hold, also when the held sender has no later line).
  void hold(const std::string& sender);
  void release(const std::string& sender);
  // Whether `sender` is on hold, or has a line waiting, or taken and not
  // done, that was put before the line numbered `serial` (Item::serial).
  bool waits_before(const std::string& sender, std::uint64_t serial) const;
  // Nothing more is taken: put() returns kStopped from now on.
  void stop();
  // The end comes before the last line (the program exits): nothing more is
  // put (put() returns kStopped from now on), and of the lines waiting only
  // those of the senders on hold and of the sender of the line taken last,
  // if it is not done yet (its call may be about to hold it), are kept, to
  // be taken in their order as before; the rest are dropped. take() answers
  // nullopt once the kept lines have been taken and no sender is on hold.
  void end_keeping_held();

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
  // With mu_: the lines of senders on hold left in the first stretch, whose
  // barrier is taken past them, go on at the head of the next one.
  void hand_on_held(Stretch& gone);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Stretch> stretches_;
  std::map<std::string, std::size_t, std::less<>> sender_bytes_;
  std::map<std::string, std::size_t, std::less<>> held_;  // senders on hold, with their count
  std::size_t total_ = 0;
  std::size_t lines_ = 0;
  std::uint64_t serial_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> taken_;  // a sender's line taken, not done
  bool beyond_ = false;  // a large line is held beyond the bound
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace quorlin::text
