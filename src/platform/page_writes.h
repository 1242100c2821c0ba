// The writes pages asked for that the program has not finished yet: a
// lane's write queued or running, a database write queued or running. An
// end at once (platform/linux/end_at_once.h) waits for them, bounded, so
// that a write under way is never cut in the middle. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorlin::platform {

class PageWrites {
 public:
  // One write under way, from its admission until it has run (or was
  // answered without running). Move-only; the end of the last one wakes
  // wait_done().
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { end(); }
    // Ends it before its destruction (a later call changes nothing).
    void end() noexcept;
    explicit operator bool() const { return held_; }

   private:
    friend class PageWrites;
    bool held_ = false;
  };

  // A write begins.
  static Held begin();
  // How many writes are under way now.
  static std::size_t under_way();
  // Waits until no write is under way, or until `deadline`; true when none
  // is.
  static bool wait_done(std::chrono::steady_clock::time_point deadline);
  // As wait_done(), then no write begins any more: a later begin() waits
  // for the end of the process. For an end at once, so that no write is
  // started between this wait and the process's end.
  static bool wait_done_then_close(std::chrono::steady_clock::time_point deadline);
};

}  // namespace quorlin::platform
