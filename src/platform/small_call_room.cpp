/*
 * Counts places for small calls in one table shared by the whole process: per page and in all,
 * under one mutex. take_small_call_room checks the size and both limits, then returns a move-only
 * SmallCallRoom that remembers its page. That object gives its place back once, when destroyed or
 * assigned over. A moved-from object holds nothing.
 */
#include "platform/small_call_room.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/memory_budget.h"

namespace quorlin::platform {

namespace {

struct Places {
  std::mutex mu;
  // An entry is erased when its count falls to zero, so the map holds only pages with places
  // taken.
  std::map<std::string, std::size_t, std::less<>> by_page;  // pages with places taken only
  std::size_t in_all = 0;
};

Places& places() {
  // Never destroyed: calls that outlive main() still give their places back.
  static Places* const p = new Places();
  return *p;
}

}  // namespace

SmallCallRoom::SmallCallRoom(SmallCallRoom&& other) noexcept
    : page_(std::move(other.page_)), held_(std::exchange(other.held_, false)) {}

SmallCallRoom& SmallCallRoom::operator=(SmallCallRoom&& other) noexcept {
  if (this != &other) {
    give_back();
    page_ = std::move(other.page_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

SmallCallRoom::~SmallCallRoom() { give_back(); }

void SmallCallRoom::give_back() noexcept {
  // The exchange makes the give-back happen at most once; a moved-from room has held_ false and
  // gives nothing back.
  if (!std::exchange(held_, false)) return;
  Places& p = places();
  std::lock_guard lock(p.mu);
  --p.in_all;
  if (auto it = p.by_page.find(page_); it != p.by_page.end() && --it->second == 0) p.by_page.erase(it);
}

std::optional<SmallCallRoom> take_small_call_room(std::size_t bytes) {
  if (bytes > kSmallCallBytes) return std::nullopt;
  // The page is taken from the calling thread.
  const std::string& page = MemoryBudget::PageTurn::current();
  Places& p = places();
  std::lock_guard lock(p.mu);
  if (p.in_all >= kSmallCallsInAll) return std::nullopt;
  auto it = p.by_page.find(page);
  // Example: a page's 17th concurrent small call is refused, even when far fewer than 256 places
  // are taken in all.
  if (it != p.by_page.end() && it->second >= kSmallCallsPerPage) return std::nullopt;
  // The entry is created only after both checks, so a refused call leaves no entry behind.
  if (it == p.by_page.end()) it = p.by_page.emplace(page, 0).first;
  ++it->second;
  ++p.in_all;
  return SmallCallRoom(page);
}

std::size_t small_calls_of(const std::string& page) {
  Places& p = places();
  std::lock_guard lock(p.mu);
  auto it = p.by_page.find(page);
  return it == p.by_page.end() ? 0 : it->second;
}

std::size_t small_calls_in_all() {
  Places& p = places();
  std::lock_guard lock(p.mu);
  return p.in_all;
}

}  // namespace quorlin::platform
