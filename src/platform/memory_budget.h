// One budget for the memory that pages can make the process hold at once:
// their arguments while a call lives, the replies being built and delivered
// (SQL rows, file contents, folder listings, image pixels) and the events on
// their way to other pages. Each holder takes a lease of what it will hold
// and gives it back when it lets go, so the sum of every request in flight,
// not each request alone, stays below the budget. A request that finds no
// room waits a little for it (never on the main thread) and is refused with
// a clear error after that; nothing grows the process past the budget.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// The budget of all pages together.
inline constexpr std::size_t kPageMemoryBytes = 256 * 1024 * 1024;
// How long a request off the main thread waits for room before it is refused.
inline constexpr std::chrono::milliseconds kPageMemoryWait{5000};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held against a budget, given back when the lease ends. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Holds `bytes` more, waiting at most `wait` for room; false (holding
    // what it held) when no room came in time or the budget is too small.
    // A lease of no budget (default-made) grows without limit.
    bool grow(std::size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Gives back all but `bytes` of what it holds.
    void shrink_to(std::size_t bytes) noexcept;
    void release() noexcept { shrink_to(0); }
    std::size_t size() const { return bytes_; }
    // Moves what `other` holds into this lease.
    void absorb(Lease&& other) noexcept;

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A lease of `bytes`, waiting at most `wait` for room; nullopt when no room
  // came in time (at once when `bytes` exceeds the whole budget).
  std::optional<Lease> take(std::size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // An empty lease of this budget, to grow as a reply is built.
  Lease empty() { return Lease(this, 0); }

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;
  // The most ever held at once (for tests and benchmarks).
  std::size_t peak() const;

  // The refusal of a request that found no room: "{what} needs {bytes} more
  // bytes of memory than pages may hold at once ({in use} of {capacity} in
  // use); try again when other requests have finished".
  std::string refusal(std::string_view what, std::size_t bytes) const;

 private:
  bool acquire(std::size_t bytes, std::chrono::milliseconds wait);
  void give_back(std::size_t bytes) noexcept;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

// The one budget every page shares (kPageMemoryBytes).
MemoryBudget& page_memory();

// A leased text grows by this much at most at a time (doubling below it).
inline constexpr std::size_t kLeasedTextStep = 1024 * 1024;

// Makes room in `text` for `more` bytes beyond its size, its new capacity
// held in `lease` first (the old buffer and the new one both while the text
// moves), waiting at most `wait` for room. Answers 0 when the room is there,
// else the bytes it asked the budget for (the text and lease as they were).
std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           std::chrono::milliseconds wait);

}  // namespace quorlin::platform
