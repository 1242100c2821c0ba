// One budget for the memory that pages can make the process hold at once:
// their arguments while a call lives, the replies being built and delivered
// (SQL rows, file contents, folder listings, image pixels) and the events on
// their way to other pages. Each holder takes a lease of what it will hold
// and gives it back when it lets go, so the sum of every request in flight,
// not each request alone, stays below the budget; nothing grows the process
// past it.
//
// Every lease belongs to a page (the page the thread that made it worked
// for: PageTurn; leases of no page share one account), and the budget counts
// what each page holds. The last reserve() bytes of the budget are kept for
// pages that hold little: a request is given room past capacity - reserve()
// only when its page holds at most share() bytes with it. So one page, or
// several, that hold the rest never leave a page inside its share without
// room for its arguments and small answers; a page's large requests and its
// many waiting calls never reach into the reserve.
//
// Requests take turns. A take that never waits (the main thread's) is given
// room whenever it fits, or refused at once. A request that may wait (off
// the main thread) is served in turns by page, then in age order: every
// lease has an age from when it was made, and the head of the queue is the
// oldest waiting request of the page that was served least recently. So
// one page's small request never waits behind many large ones of other
// pages, and a page with many waiting requests takes one turn at a time. A
// waiting request gets room when it fits and no request comes before it.
// A small one (at most 1/kSmallShare of the budget) that fits is also given
// room while others come before it, so it never waits behind a large one
// that cannot be served yet; but while a large request is the head, what
// small requests take past it is bounded (small_room(), counted until they
// give it back; a request served because its turn comes before the head's
// passes nothing): room that others give back goes to the head, which so
// gathers its room however many small requests others keep going. The
// budget itself gives the room to the requests it serves, as it comes back,
// so no request takes what is the head's. A waiting request waits on while
// its wait moves, however long its turn takes, and is refused only once it
// stands still: when its own wait (kPageMemoryWait) passes in which no
// memory came back (share() or more at once) and no request before it in
// the turns was served, or when wait_most() (kPageMemoryWaitMost) passes in
// which no request before it was served. A request before it counts once
// in its wait for each other page (that page comes after it then until its
// own page is served again), and each time for its own page's older ones,
// so a page that takes memory and gives it back again, however often,
// keeps a request it never serves waiting wait_most() at most; requests for which nothing comes back are
// each refused one wait after they began, side by side; a request served
// in its turn as room comes back (those before it served one by one, or
// memory coming back) is answered late, not refused; and one whose
// Wait::cancel is set stops waiting, refused. A request behind the head
// that fits in what is free is held by it for pass_after()
// (kPageMemoryPassAfter) at most, and only while the head cannot be
// served: then it is given room
// (such requests among themselves in their turns), so a head that cannot be
// served yet holds what fits behind it only that long, and a head that can
// be served is never passed. When the head cannot be
// served and younger waiters that may let go (replies that are safe to
// build again from the start) hold what it lacks, the youngest of them let
// go: their request answers Room::kLetGo at once, and they give back what
// they hold and wait their turn again, in their own age (a new wait, its
// bound counted from when it asks again). Others hold what
// they have and wait in order. A request that would not fit even if nothing
// else were held is refused at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::platform {

// The budget of all pages together.
inline constexpr std::size_t kPageMemoryBytes = 256 * 1024 * 1024;
// The room of it kept for pages that hold little: their arguments and small
// answers (a page's share of it is 64 KiB).
inline constexpr std::size_t kPageMemoryReserve = 512 * 1024;
// How long a waiting request off the main thread waits for room while its
// wait stands still (no memory comes back, and no request before it in the
// turns is served), before it is refused.
inline constexpr std::chrono::milliseconds kPageMemoryWait{5000};
// How long a waiting request waits while no request before it in the
// turns is served (memory that comes and goes or not), before it is
// refused.
inline constexpr std::chrono::milliseconds kPageMemoryWaitMost{20000};
// How long a waiting request that fits in what is free waits behind the
// head before it is given room past it.
inline constexpr std::chrono::milliseconds kPageMemoryPassAfter{1000};

class MemoryBudget {
 public:
  // A request of at most capacity / kSmallShare is small.
  static constexpr std::size_t kSmallShare = 64;
  // A page holds little while it holds at most its share: a
  // kPagesInReserve-th of the reserve.
  static constexpr std::size_t kPagesInReserve = 8;
  // What small requests may take past a large head: capacity / kSmallRoomShare.
  static constexpr std::size_t kSmallRoomShare = 16;
  // A budget of `capacity` bytes whose last `reserve` are kept for pages
  // that hold little; a waiting request waits `wait_most` at most while no
  // request before it is served, and a request that fits is held behind a
  // head that cannot be served `pass_after` at most.
  explicit MemoryBudget(std::size_t capacity, std::size_t reserve = 0,
                        std::chrono::milliseconds wait_most = kPageMemoryWaitMost,
                        std::chrono::milliseconds pass_after = kPageMemoryPassAfter)
      : capacity_(capacity),
        reserve_(std::min(reserve, capacity)),
        share_(reserve_ / kPagesInReserve),
        small_room_(capacity / kSmallRoomShare),
        wait_most_(wait_most),
        pass_after_(pass_after) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // How a request for room ended.
  enum class Room : std::uint8_t {
    kGiven,    // the lease holds the bytes asked for
    kRefused,  // no room came in time (or can ever come): the lease holds what it held
    kLetGo,    // an older request needs what this lease holds: give it back, then ask again
  };
  // How a request may wait. `wait` 0: never (the main thread's takes);
  // else refused once `wait` passes in which no memory came back and no
  // request before it was served, or wait_most() in which no request
  // before it was served.
  struct Wait {
    std::chrono::milliseconds wait{0};
    // The request may be asked to let go of what its lease holds (only
    // what is safe to build again from the start).
    bool may_let_go = false;
    // Set by another thread: the request stops waiting, refused (looked at
    // every 50 ms).
    const std::atomic<bool>* cancel = nullptr;
  };

  // Bytes held against a budget, given back when the lease ends. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { drop(); }

    // Holds `bytes` more, waiting for room in the lease's turn (refused once
    // it stands still: `wait` with no memory given back and no request
    // before it served, or wait_most() with no request before it served);
    // false (holding what it held) when refused, at once when the lease
    // could not hold that much even alone. A lease of no budget
    // (default-made) grows without limit.
    bool grow(std::size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // As grow(), and with how.may_let_go it may be answered Room::kLetGo:
    // the caller then frees what the lease covers and release()s it (it
    // keeps its age, so asking again waits in the same place).
    Room ask(std::size_t bytes, Wait how);
    // Gives back all but `bytes` of what it holds.
    void shrink_to(std::size_t bytes) noexcept;
    void release() noexcept { shrink_to(0); }
    std::size_t size() const { return bytes_; }
    // Moves what `other` holds into this lease (and into its page's account).
    void absorb(Lease&& other) noexcept;
    // A lease of the same page holding `bytes` of what this one holds
    // (all of it when it holds less), which this one holds no more: one
    // request's room shared out between two holders.
    Lease split(std::size_t bytes);

   private:
    friend class MemoryBudget;
    // What the leases of one page hold.
    struct Account {
      const std::string* page = nullptr;  // its key in the budget's accounts
      std::size_t held = 0;
      std::size_t leases = 0;
    };
    Lease(MemoryBudget* budget, std::uint64_t age, Account* account)
        : budget_(budget), age_(age), account_(account) {}
    // Ends the lease's tie to its budget (what it holds given back first).
    void drop() noexcept;
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t age_ = 0;
    std::size_t letting_go_ = 0;  // of bytes_, let go and not yet given back
    std::size_t past_head_ = 0;   // of bytes_, taken past a large head (small_room)
    Account* account_ = nullptr;  // its page's, in the budget
  };

  // A lease of `bytes`, waiting at most `wait` for room in its turn; nullopt
  // when no room came in time (at once when `bytes` exceeds the whole budget).
  std::optional<Lease> take(std::size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // While it lives, the requests this thread makes are the page `page`'s
  // (a window and web view label, say): they take that page's turns.
  class PageTurn {
   public:
    explicit PageTurn(std::string page);
    ~PageTurn();
    PageTurn(const PageTurn&) = delete;
    PageTurn& operator=(const PageTurn&) = delete;
    // The page this thread's requests are now ("" for none).
    static const std::string& current();

   private:
    std::string previous_;
  };

  // While it lives, a request this thread makes that must wait for room
  // first calls `aside(true)`, and `aside(false)` once it is answered when
  // that answered true: a thread of a shared pool steps aside from the pool
  // while it waits, so that what waits holds none of the pool's threads.
  class WaitAside {
   public:
    explicit WaitAside(std::function<bool(bool)> aside);
    ~WaitAside();
    WaitAside(const WaitAside&) = delete;
    WaitAside& operator=(const WaitAside&) = delete;

   private:
    std::function<bool(bool)> aside_;
    const std::function<bool(bool)>* previous_;
  };

  // An empty lease of this budget, to grow as a reply is built; its age is
  // now, its page this thread's.
  Lease empty();

  std::size_t capacity() const { return capacity_; }
  // The room kept for pages that hold little, and what a page may hold and
  // still use it.
  std::size_t reserve() const { return reserve_; }
  std::size_t share() const { return share_; }
  // The most a page holding more than its share can hold: capacity() -
  // reserve() (a request that needs more is refused at once).
  std::size_t page_limit() const { return capacity_ - reserve_; }
  // What small requests may take past a large request at the head.
  std::size_t small_room() const { return small_room_; }
  // The longest a request waits while no request before it is served, and
  // the longest a request that fits is held behind a head that cannot be
  // served.
  std::chrono::milliseconds wait_most() const { return wait_most_; }
  std::chrono::milliseconds pass_after() const { return pass_after_; }
  // What the leases of `page` hold now (PageTurn's name; "" for none).
  std::size_t held_by(std::string_view page) const;
  std::size_t in_use() const;
  // The most ever held at once (for tests and benchmarks).
  std::size_t peak() const;
  // How many requests wait for room now, and how many were ever asked to
  // let go (for tests and benchmarks).
  std::size_t waiting() const;
  std::size_t let_go_count() const;

  // What is held moves on towards being given back: a piece of a large
  // answer went out to its page, or the work that holds it made a step (a
  // piece of a file read or written, of a body read, of a reply built).
  // For the requests waiting now, it counts as memory coming back does
  // (their own wait starts again; wait_most() still bounds them), so work
  // under way and answers on their way out, however long they take, never
  // make the waits behind them stand still. Cheap: it does nothing while
  // none waits, and stirs at most once every kStirEvery.
  void stir();

  // Calls `let_go` whenever `through` bytes or more were given back since
  // its last call, whatever is still held (on the
  // thread that gave them back, outside the budget's lock: it must be
  // quick and must not throw). Set once, before requests come.
  void when_let_go(std::size_t through, std::function<void()> let_go);

  // The refusal of a request that found no room: "{what} needs {bytes} more
  // bytes of memory than pages may hold at once ({in use} of {capacity} in
  // use); try again when other requests have finished".
  std::string refusal(std::string_view what, std::size_t bytes) const;

 private:
  // A request waiting for room, on its thread's stack.
  struct Waiter {
    Lease* lease;  // given its bytes when it is served
    std::size_t bytes;  // asked for
    std::size_t holds;  // what its lease holds while it waits
    bool may_let_go;
    std::string page;  // whose turn it takes
    Lease::Account* account;  // whose memory it holds
    std::chrono::steady_clock::time_point since;  // when it began to wait
    // When a request before it in the turns was last served (its queue
    // moved), and when that or memory coming back last stirred its wait.
    std::chrono::steady_clock::time_point moved_since = since;
    std::chrono::steady_clock::time_point stirred_since = since;
    // The other pages whose request before it was served in this wait.
    std::vector<std::string> moved_by{};
    bool done = false;  // answered: served, refused or asked to let go
    Room outcome = Room::kRefused;
  };
  using Waiting = std::map<std::uint64_t, Waiter*>;
  // Under mu_: the waiter served next (the oldest of the page served least
  // recently), and whether a request of `page` and `age` would come first.
  Waiting::iterator head();
  bool comes_before(const std::string& page, std::uint64_t age, Waiting::iterator other);
  std::uint64_t served(const std::string& page) const;

  // Under mu_: whether `bytes` more for a lease of `account` fit now (the
  // reserve only for a page inside its share), and what the budget lacks
  // for them.
  bool fits(const Lease::Account& account, std::size_t bytes) const;
  std::size_t lacks(const Lease::Account& account, std::size_t bytes) const;
  // Under mu_: whether the head is a large request other than `age`'s.
  bool large_head_other_than(std::uint64_t age);
  // Under mu_: whether a request of `bytes` (aged `age`) is small, fits,
  // and may pass a large head in what small_room() leaves.
  bool may_pass_small(const Lease::Account& account, std::size_t bytes, std::uint64_t age);
  // Under mu_, with a head that cannot be served: the waiter given room past
  // it first, in turn: a small one that may pass it, else one held behind
  // it pass_after() by `now` that fits (end() for none).
  Waiting::iterator passer(std::uint64_t head_age, std::chrono::steady_clock::time_point now);

  Room acquire(Lease& lease, std::size_t bytes, const Wait& how);
  // Under mu_: gives `bytes` to `lease` (a request of `page`), `passing` a
  // large head when it is small and served past it.
  void grant(Lease& lease, const std::string& page, std::size_t bytes, bool passing);
  // Under mu_: the waiter leaves the queue, answered `outcome`.
  void leave(Waiting::iterator it, Room outcome);
  // Gives back `bytes` of a lease of `account`, `letting_go` of them let go
  // by a waiter and `past_head` of them taken past a large head.
  void give_back(Lease::Account* account, std::size_t bytes, std::size_t letting_go, std::size_t past_head) noexcept;
  // A lease of `account` ended.
  void forget(Lease::Account* account) noexcept;
  void move_held(Lease::Account* from, Lease::Account* to, std::size_t bytes) noexcept;
  // Under mu_: serves the waiters that may be served by `now`, the head
  // first, and wakes them.
  void serve(std::chrono::steady_clock::time_point now);
  // Under mu_: a request of `page` and `age` is served now: the waiters it
  // comes before in the turns moved on.
  void moved(const std::string& page, std::uint64_t age);
  // Under mu_: asks the youngest waiters that may let go to do so when
  // that makes room for the head that cannot be served.
  void let_go_for_head();

  const std::size_t capacity_;
  const std::size_t reserve_;
  const std::size_t share_;
  const std::size_t small_room_;
  const std::chrono::milliseconds wait_most_;
  const std::chrono::milliseconds pass_after_;
  std::atomic<std::uint64_t> next_age_{1};
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  Waiting waiting_;  // by age, the oldest first
  std::atomic<bool> anyone_waits_{false};  // !waiting_.empty(), read without the lock
  // stir(): when it last stirred the waits (steady_clock ticks), and how
  // often it does at most.
  static constexpr std::chrono::milliseconds kStirEvery{50};
  std::atomic<std::chrono::steady_clock::rep> last_stir_{0};
  // When each page was last served while requests waited (a count of
  // grants); cleared when none waits (one entry a page at most).
  std::map<std::string, std::uint64_t, std::less<>> served_;
  std::uint64_t grants_ = 0;
  std::size_t letting_go_ = 0;  // let go by waiters, not yet given back
  std::size_t let_go_count_ = 0;
  std::size_t past_head_ = 0;  // held of what small requests took past a large head
  // What each page's leases hold, while it has any.
  std::map<std::string, Lease::Account, std::less<>> accounts_;
  // when_let_go: what was given back since its last call, and the call.
  std::size_t let_go_through_ = 0;
  std::size_t given_back_ = 0;
  std::function<void()> let_go_;
};


// The one budget every page shares (kPageMemoryBytes, kPageMemoryReserve).
MemoryBudget& page_memory();

// A leased text grows by this much at most at a time (doubling below it).
inline constexpr std::size_t kLeasedTextStep = 1024 * 1024;

// Makes room in `text` for `more` bytes beyond its size, its new capacity
// held in `lease` first (the old buffer and the new one both while the text
// moves, less what the lease holds beyond the text already), waiting at
// most `wait` for room. A text that grew stirs the page memory's waits (the
// work building it moved on). Answers 0 when the room is there, else the bytes it
// asked the budget for (the text and lease as they were).
std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           std::chrono::milliseconds wait);
// As above, waiting as `how` says; `room` tells how it ended (on kLetGo
// the text and lease are as they were, for the caller to let go of).
std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           const MemoryBudget::Wait& how, MemoryBudget::Room& room);

}  // namespace quorlin::platform
