#include "platform/memory_budget.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quorlin::platform {

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      age_(std::exchange(other.age_, 0)),
      letting_go_(std::exchange(other.letting_go_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    age_ = std::exchange(other.age_, 0);
    letting_go_ = std::exchange(other.letting_go_, 0);
  }
  return *this;
}

bool MemoryBudget::Lease::grow(std::size_t bytes, std::chrono::milliseconds wait) {
  return ask(bytes, Wait{wait}) == Room::kGiven;
}

MemoryBudget::Room MemoryBudget::Lease::ask(std::size_t bytes, Wait how) {
  if (budget_ == nullptr) {
    bytes_ += bytes;
    return Room::kGiven;
  }
  // What was let go before and not given back yet is no longer held.
  if (letting_go_ != 0) how.may_let_go = false;
  const Room room = budget_->acquire(bytes, bytes_, age_, how);
  if (room == Room::kGiven) bytes_ += bytes;
  if (room == Room::kLetGo) letting_go_ = bytes_;
  return room;
}

void MemoryBudget::Lease::shrink_to(std::size_t bytes) noexcept {
  if (bytes >= bytes_) return;
  const std::size_t given = bytes_ - bytes;
  const std::size_t let_go = std::min(given, letting_go_);
  letting_go_ -= let_go;
  if (budget_ != nullptr) budget_->give_back(given, let_go);
  bytes_ = bytes;
}

void MemoryBudget::Lease::absorb(Lease&& other) noexcept {
  if (other.budget_ == budget_ || other.budget_ == nullptr) {
    bytes_ += std::exchange(other.bytes_, 0);
    letting_go_ += std::exchange(other.letting_go_, 0);
    other.budget_ = nullptr;
    return;
  }
  // Leases of two budgets: give the other's back rather than mix them.
  other.release();
}

namespace {
// The page the requests of this thread belong to ("" for none).
thread_local std::string t_page;
}  // namespace

MemoryBudget::PageTurn::PageTurn(std::string page) : previous_(std::exchange(t_page, std::move(page))) {}
MemoryBudget::PageTurn::~PageTurn() { t_page = std::move(previous_); }

std::uint64_t MemoryBudget::served(const std::string& page) const {
  auto it = served_.find(page);
  return it == served_.end() ? 0 : it->second;
}

bool MemoryBudget::comes_before(const std::string& page, std::uint64_t age,
                                std::map<std::uint64_t, Waiter*>::iterator other) {
  const std::uint64_t mine = served(page), theirs = served(*other->second->page);
  return mine != theirs ? mine < theirs : age < other->first;
}

std::map<std::uint64_t, MemoryBudget::Waiter*>::iterator MemoryBudget::head() {
  auto best = waiting_.begin();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (comes_before(*it->second->page, it->first, best)) best = it;
  }
  return best;
}

std::optional<MemoryBudget::Lease> MemoryBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
  Lease lease = empty();
  if (!lease.grow(bytes, wait)) return std::nullopt;
  return lease;
}

MemoryBudget::Room MemoryBudget::acquire(std::size_t bytes, std::size_t holds, std::uint64_t age, const Wait& how) {
  // Not even with everything else given back.
  if (bytes > capacity_ || holds > capacity_ - bytes) return Room::kRefused;
  std::unique_lock lock(mu_);
  auto fits = [&] { return used_ + bytes <= capacity_; };
  const std::string& page = t_page;  // this thread's: it does not change during the call
  // A grant while requests wait counts as the page's turn.
  auto grant = [&] {
    if (!waiting_.empty()) served_[page] = ++grants_;
    used_ += bytes;
    if (used_ > peak_) peak_ = used_;
    return Room::kGiven;
  };
  // A take that never waits never queues either; a waiting one is served
  // at once only when no waiting request comes before it.
  if (how.wait.count() <= 0) return fits() ? grant() : Room::kRefused;
  // A small request that fits never waits behind larger ones.
  const bool small = bytes <= capacity_ / kSmallShare;
  if (fits() && (waiting_.empty() || small || comes_before(page, age, head()))) return grant();

  Waiter self{bytes, holds, how.may_let_go, &page};
  waiting_.emplace(age, &self);
  settle();
  std::optional<std::chrono::steady_clock::time_point> head_since;
  Room room = Room::kRefused;
  for (;;) {
    if (self.let_go) {
      letting_go_ += holds;
      ++let_go_count_;
      room = Room::kLetGo;
      break;
    }
    if (how.cancel != nullptr && how.cancel->load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (head()->first != age) {
      if (small && fits()) {
        room = grant();
        break;
      }
      head_since.reset();  // the wait is counted again when it is the head again
    } else {
      if (fits()) {
        room = grant();
        break;
      }
      if (!head_since) head_since = now;
      if (now >= *head_since + how.wait) break;
    }
    auto until = head_since ? *head_since + how.wait : now + how.wait;
    if (how.cancel != nullptr) until = std::min(until, now + std::chrono::milliseconds(50));
    room_.wait_until(lock, until);
  }
  waiting_.erase(age);
  // Turns are counted while requests wait: with none waiting, every page
  // starts afresh.
  if (waiting_.empty()) served_.clear();
  settle();
  room_.notify_all();  // the next head counts its wait from now
  return room;
}

void MemoryBudget::settle() {
  if (waiting_.empty()) return;
  const auto first = head();
  const std::uint64_t head_age = first->first;
  const Waiter* head = first->second;
  if (used_ + head->bytes <= capacity_) {
    room_.notify_all();
    return;
  }
  const std::size_t lacks = used_ + head->bytes - capacity_;
  std::size_t freeing = letting_go_;
  std::size_t could = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == head_age) continue;
    const Waiter& w = *it->second;
    if (w.let_go) {
      freeing += w.holds;
    } else if (w.may_let_go) {
      could += w.holds;
    }
  }
  // Letting go is worth it only when it makes room for the head; until
  // then memory given back by others may.
  if (freeing >= lacks || freeing + could < lacks) return;
  for (auto it = waiting_.rbegin(); freeing < lacks && it != waiting_.rend(); ++it) {
    Waiter& w = *it->second;
    if (it->first == head_age || w.let_go || !w.may_let_go || w.holds == 0) continue;
    w.let_go = true;
    freeing += w.holds;
  }
  room_.notify_all();
}

void MemoryBudget::give_back(std::size_t bytes, std::size_t letting_go) noexcept {
  std::lock_guard lock(mu_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
  letting_go_ = letting_go > letting_go_ ? 0 : letting_go_ - letting_go;
  settle();
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::size_t MemoryBudget::let_go_count() const {
  std::lock_guard lock(mu_);
  return let_go_count_;
}

std::string MemoryBudget::refusal(std::string_view what, std::size_t bytes) const {
  return fmt::format(
      "{} needs {} more bytes of memory than pages may hold at once ({} of {} in use); try again when other "
      "requests have finished",
      what, bytes, in_use(), capacity_);
}

std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           std::chrono::milliseconds wait) {
  MemoryBudget::Room room = MemoryBudget::Room::kGiven;
  return reserve_leased(text, lease, more, MemoryBudget::Wait{wait}, room);
}

std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           const MemoryBudget::Wait& how, MemoryBudget::Room& room) {
  room = MemoryBudget::Room::kGiven;
  const std::size_t need = text.size() + more;
  if (need <= text.capacity()) return 0;
  const std::size_t capacity =
      std::max(need, text.capacity() + std::min(std::max<std::size_t>(text.capacity(), 4096), kLeasedTextStep));
  // What the lease holds beyond the text goes to the new buffer.
  const std::size_t spare = lease.size() > text.capacity() ? lease.size() - text.capacity() : 0;
  if (capacity > spare) {
    room = lease.ask(capacity - spare, how);
    if (room != MemoryBudget::Room::kGiven) return capacity - spare;
  }
  std::string moved;
  moved.reserve(capacity);
  moved.append(text);
  text.swap(moved);
  moved = std::string();
  if (text.capacity() > capacity) {
    lease.grow(text.capacity() - capacity);  // what the allocator gave beyond the request
  }
  lease.shrink_to(std::max(text.capacity(), capacity));
  return 0;
}

MemoryBudget& page_memory() {
  static MemoryBudget budget(kPageMemoryBytes);
  return budget;
}

}  // namespace quorlin::platform
