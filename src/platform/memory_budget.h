// One budget for the memory that pages can make the process hold at once:
// their arguments while a call lives, the replies being built and delivered
// (SQL rows, file contents, folder listings, image pixels) and the events on
// their way to other pages. Each holder takes a lease of what it will hold
// and gives it back when it lets go, so the sum of every request in flight,
// not each request alone, stays below the budget; nothing grows the process
// past it.
//
// Requests take turns. A take that never waits (the main thread's) is given
// room whenever it fits, or refused at once. A request that may wait (off
// the main thread) is served in turns by page, then in age order: every
// request belongs to the page its thread works for (PageTurn; requests of
// no page share one turn), every lease has an age from when it was made,
// and the head of the queue is the oldest waiting request of the page that
// was served least recently. So one page's small request never waits
// behind many large ones of other pages, and a page with many waiting
// requests takes one turn at a time. A waiting request gets room only when
// it fits and no request comes before it, or when it is small (at most
// 1/kSmallShare of the budget) and fits: a small request never waits behind
// a large one that cannot be served yet. The head waits at most
// kPageMemoryWait from when it became the head, then is refused with
// refusal(); the others wait behind it, so the queue always moves. When the
// head cannot be served and younger waiters that may let go (replies that
// are safe to build again from the start) hold what it lacks, the youngest
// of them let go: their request answers Room::kLetGo at once, and they give
// back what they hold and wait their turn again, in their own age. Others
// hold what they have and wait in order. A request that would not fit even
// if nothing else were held is refused at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// The budget of all pages together.
inline constexpr std::size_t kPageMemoryBytes = 256 * 1024 * 1024;
// How long the oldest waiting request off the main thread waits for room,
// from when it became the oldest, before it is refused.
inline constexpr std::chrono::milliseconds kPageMemoryWait{5000};

class MemoryBudget {
 public:
  // A request of at most capacity / kSmallShare is small.
  static constexpr std::size_t kSmallShare = 64;
  explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // How a request for room ended.
  enum class Room : std::uint8_t {
    kGiven,    // the lease holds the bytes asked for
    kRefused,  // no room came in time (or can ever come): the lease holds what it held
    kLetGo,    // an older request needs what this lease holds: give it back, then ask again
  };
  // How a request may wait. `wait` 0: never (the main thread's takes).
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
    ~Lease() { release(); }

    // Holds `bytes` more, waiting at most `wait` for room in the lease's
    // turn; false (holding what it held) when no room came in time, or at
    // once when the lease could not hold that much even alone. A lease of
    // no budget (default-made) grows without limit.
    bool grow(std::size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // As grow(), and with how.may_let_go it may be answered Room::kLetGo:
    // the caller then frees what the lease covers and release()s it (it
    // keeps its age, so asking again waits in the same place).
    Room ask(std::size_t bytes, Wait how);
    // Gives back all but `bytes` of what it holds.
    void shrink_to(std::size_t bytes) noexcept;
    void release() noexcept { shrink_to(0); }
    std::size_t size() const { return bytes_; }
    // Moves what `other` holds into this lease.
    void absorb(Lease&& other) noexcept;

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::size_t bytes, std::uint64_t age) : budget_(budget), bytes_(bytes), age_(age) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t age_ = 0;
    std::size_t letting_go_ = 0;  // of bytes_, let go and not yet given back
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

   private:
    std::string previous_;
  };

  // An empty lease of this budget, to grow as a reply is built; its age is
  // now.
  Lease empty() { return Lease(this, 0, next_age_.fetch_add(1)); }

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;
  // The most ever held at once (for tests and benchmarks).
  std::size_t peak() const;
  // How many requests wait for room now, and how many were ever asked to
  // let go (for tests and benchmarks).
  std::size_t waiting() const;
  std::size_t let_go_count() const;

  // The refusal of a request that found no room: "{what} needs {bytes} more
  // bytes of memory than pages may hold at once ({in use} of {capacity} in
  // use); try again when other requests have finished".
  std::string refusal(std::string_view what, std::size_t bytes) const;

 private:
  // A request waiting for room, on its thread's stack.
  struct Waiter {
    std::size_t bytes;  // asked for
    std::size_t holds;  // what its lease holds while it waits
    bool may_let_go;
    const std::string* page;  // whose turn it takes
    bool let_go = false;  // asked to let go
  };
  // Under mu_: the waiter served next (the oldest of the page served least
  // recently), and whether a request of `page` and `age` would come first.
  std::map<std::uint64_t, Waiter*>::iterator head();
  bool comes_before(const std::string& page, std::uint64_t age, std::map<std::uint64_t, Waiter*>::iterator other);
  std::uint64_t served(const std::string& page) const;

  Room acquire(std::size_t bytes, std::size_t holds, std::uint64_t age, const Wait& how);
  // Gives back `bytes`, `letting_go` of them let go by a waiter.
  void give_back(std::size_t bytes, std::size_t letting_go = 0) noexcept;
  // Under mu_: wakes the waiters when the head may be served, and asks the
  // youngest waiters that may let go to do so when that makes room for it.
  void settle();

  const std::size_t capacity_;
  std::atomic<std::uint64_t> next_age_{1};
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::map<std::uint64_t, Waiter*> waiting_;  // by age, the oldest first
  // When each page was last served while requests waited (a count of
  // grants); cleared when none waits (one entry a page at most).
  std::map<std::string, std::uint64_t, std::less<>> served_;
  std::uint64_t grants_ = 0;
  std::size_t letting_go_ = 0;  // let go by waiters, not yet given back
  std::size_t let_go_count_ = 0;
};

// The one budget every page shares (kPageMemoryBytes).
MemoryBudget& page_memory();

// A leased text grows by this much at most at a time (doubling below it).
inline constexpr std::size_t kLeasedTextStep = 1024 * 1024;

// Makes room in `text` for `more` bytes beyond its size, its new capacity
// held in `lease` first (the old buffer and the new one both while the text
// moves, less what the lease holds beyond the text already), waiting at
// most `wait` for room. Answers 0 when the room is there, else the bytes it
// asked the budget for (the text and lease as they were).
std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           std::chrono::milliseconds wait);
// As above, waiting as `how` says; `room` tells how it ended (on kLetGo
// the text and lease are as they were, for the caller to let go of).
std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           const MemoryBudget::Wait& how, MemoryBudget::Room& room);

}  // namespace quorlin::platform
