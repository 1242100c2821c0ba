// The lanes that facility commands whose work may wait on the disk run on:
// one per page (the calling web view) and facility. Each lane runs its calls
// one at a time, in the order called; the lanes of different pages run side
// by side on the runtime's blocking pool, so what one page has queued never
// holds another page's calls. A call that waits for room in the pages'
// memory steps aside from the pool while it waits (as every blocking job
// does, Runtime::spawn_blocking): any number of pages' calls may wait (up to the
// bound of RuntimeLimits::blocking_aside together) while the pool's threads
// serve the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.h"
#include "platform/page_writes.h"
#include "platform/small_call_room.h"

namespace quorlin::shell::facilities {

// The application's managed state of type T, made by `make` on first use
// (one maker at a time).
template <class T, class Make>
std::shared_ptr<T> shared_state(const platform::AppHandle& app, Make make) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto state = app.try_state<T>();
  if (!state) {
    state = make();
    app.manage(state);
  }
  return state;
}

// What a call waiting on a lane holds beyond its arguments, counted against
// the pages' budget until it has run: the call and its answer channel here,
// the job, and the pending reply in the window system.
inline constexpr std::size_t kLaneCallBytes = 2048;
// What the waiting calls of all pages together may hold: an eighth of the
// pages' budget (16384 calls of the 256 MiB), so the rest always has room
// for the other pages' arguments and answers.
std::size_t lane_waiting_max_bytes();

// The waiting calls of every page. Admission happens on the main thread and
// never waits. A call that finds no room in the budget, its page holding
// more than its share (a decoded picture whose pixels it asks for next),
// waits in a small call's place instead (platform::take_small_call_room):
// a page's next step on what it holds keeps its turn. When the waiting
// calls may hold no more (the cap above, or neither the budget nor the
// small calls' places have room), room is taken from the page whose waiting calls
// hold the most, when it holds more than the calling page: its newest
// waiting call is refused. Otherwise the new call is refused. Either refusal
// is the budget's: "the waiting call {command} needs 2048 more bytes of
// memory than pages may hold at once ({in use} of {capacity} in use); try
// again when other requests have finished". Thread-safe.
class PageLanes : public std::enable_shared_from_this<PageLanes> {
 public:
  using Run = std::function<void(const platform::CommandCall&)>;
  explicit PageLanes(platform::Runtime& runtime, std::size_t max_waiting = lane_waiting_max_bytes())
      : runtime_(runtime), max_waiting_(max_waiting) {}
  PageLanes(const PageLanes&) = delete;
  PageLanes& operator=(const PageLanes&) = delete;

  // Whether a call changes files or state (a write), or only reads.
  enum class Kind : std::uint8_t { kReads, kWrites };
  // Queues `call` on its page's lane `lane`, where `run` answers it; answers
  // the call itself when it is not queued.
  void admit(const std::string& lane, const platform::CommandCall& call, Run run, Kind kind = Kind::kReads);
  // The window's pages went (it was destroyed, or its document changed).
  // Their waiting calls that only read are dropped, each answered "the page
  // that called {command} has gone", and what they held is given back at
  // once. Their waiting writes are the page's data: they still run, in
  // order, and are never given up for another page's call. A call already
  // running finishes. `then` runs once every write kept here has run (at
  // once when none was kept), on the thread that ran the last of them.
  void page_gone(const std::string& window_label, std::function<void()> then = {});

  // What the calls of `page` on the lanes (waiting, and the one running on
  // each lane) hold of the pages' budget, their arguments included: nothing
  // of it can be given back before the page's next call has run.
  std::size_t held_by(const platform::WebviewInfo& page) const;
  // For tests: runs on a lane's thread each time it has taken a call, just
  // before the call runs (where a going may come between the two).
  void set_taken_hook(std::function<void()> hook);

  // What all waiting calls hold (their kLaneCallBytes each).
  std::size_t waiting_bytes() const;
  // How many calls wait, of every page.
  std::size_t waiting_calls() const;

 private:
  using PageKey = std::pair<std::string, std::string>;  // window label, web view label
  struct Waiting {
    std::uint64_t order = 0;
    std::shared_ptr<const platform::CommandCall> call;
    Run run;
    platform::MemoryBudget::Lease lease;
    // Where the budget had no room: the small call's place it waits in.
    std::optional<platform::SmallCallRoom> place;
    std::size_t arguments = 0;  // what the call's arguments hold
    // What it holds while it waits (kLaneCallBytes, in the budget or in a place).
    std::size_t holds() const { return lease.size() + (place ? kLaneCallBytes : 0); }
    void let_go() {
      lease.release();
      place.reset();
    }
    Kind kind = Kind::kReads;
    // A write is under way from its admission until it has run.
    platform::PageWrites::Held write;
    // Set on a write kept after its page went: what runs once the last of
    // them has (its destructor runs it).
    std::shared_ptr<void> gone;
  };
  struct Lane {
    std::deque<Waiting> queue;
    bool running = false;
    // The write the lane has taken and runs now: a going keeps its clean-up
    // until it has run, as for a waiting write (its `gone`).
    bool running_write = false;
    std::shared_ptr<void> running_gone;
  };
  struct Page {
    std::map<std::string, Lane, std::less<>> lanes;  // by facility
    std::size_t waiting = 0;  // the leases of its waiting calls
    std::size_t held = 0;     // leases and arguments of its waiting and running calls
  };

  void drain(const PageKey& key, const std::string& lane);
  // The newest waiting call of the page whose waiting calls hold the most,
  // when that is more than `caller` holds; taken out of its lane. With mu_.
  std::optional<Waiting> take_from_largest(const Page& caller);
  void forget_if_idle(std::map<PageKey, Page>::iterator page);  // with mu_
  friend std::size_t held_by_running_page();

  platform::Runtime& runtime_;
  const std::size_t max_waiting_;
  mutable std::mutex mu_;
  std::map<PageKey, Page> pages_;
  std::size_t waiting_ = 0;  // the leases of all waiting calls
  std::size_t count_ = 0;    // all waiting calls
  std::uint64_t next_order_ = 1;
  std::function<void()> taken_hook_;
};

// The name under which a page takes its turns for page memory.
using platform::page_turn;

// The application's lanes (managed state, made on first use).
std::shared_ptr<PageLanes> page_lanes(const platform::AppHandle& app);

// On a lane's thread while it runs a call: what that call's page holds on
// the lanes (PageLanes::held_by); 0 elsewhere.
std::size_t held_by_running_page();

}  // namespace quorlin::shell::facilities
