// Room outside the pages' memory budget for the arguments of small calls
// that find none in it. A page that holds more than its share, with the
// budget full, must still be able to let go of what it holds (close an
// image, a file, a database) and ask what small answers tell; those calls'
// arguments are small and live only while the call does. So a call whose
// arguments hold at most kSmallCallBytes and find no room in the budget
// takes a place here instead: at most kSmallCallsPerPage calls of one page
// (MemoryBudget::PageTurn) in flight at once, and at most kSmallCallsInAll
// of all pages, so what this room adds to the budget is bounded
// (kSmallCallsInAll * kSmallCallBytes, 1 MiB) and one page cannot take
// another's places. read_args and args_of take such a place when the
// budget has no room; their refusal stays the budget's when there is none.
// A call waiting on a facility's lane that finds no room for its waiting
// place in the budget takes one here too (PageLanes::admit). What a call
// makes beyond its arguments (pixels, reply texts) still takes its room
// from the budget.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorlin::platform {

inline constexpr std::size_t kSmallCallBytes = 4096;
inline constexpr std::size_t kSmallCallsPerPage = 16;
inline constexpr std::size_t kSmallCallsInAll = 256;

// A small call's place, given back when it ends. Move-only.
class SmallCallRoom {
 public:
  SmallCallRoom(SmallCallRoom&& other) noexcept;
  SmallCallRoom& operator=(SmallCallRoom&& other) noexcept;
  SmallCallRoom(const SmallCallRoom&) = delete;
  SmallCallRoom& operator=(const SmallCallRoom&) = delete;
  ~SmallCallRoom();

 private:
  friend std::optional<SmallCallRoom> take_small_call_room(std::size_t bytes);
  explicit SmallCallRoom(std::string page) : page_(std::move(page)), held_(true) {}
  void give_back() noexcept;
  std::string page_;
  bool held_ = false;
};

// A place for a call of this thread's page whose arguments hold `bytes`;
// nullopt when they hold more than kSmallCallBytes, or the page has
// kSmallCallsPerPage calls in places already, or all pages kSmallCallsInAll.
std::optional<SmallCallRoom> take_small_call_room(std::size_t bytes);
// How many places are taken now, of `page` and of all pages (for tests).
std::size_t small_calls_of(const std::string& page);
std::size_t small_calls_in_all();

}  // namespace quorlin::platform
