#include "platform/memory_budget.h"
#include "platform/small_call_room.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quorlin::platform {

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      age_(std::exchange(other.age_, 0)),
      letting_go_(std::exchange(other.letting_go_, 0)),
      past_head_(std::exchange(other.past_head_, 0)),
      account_(std::exchange(other.account_, nullptr)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    drop();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    age_ = std::exchange(other.age_, 0);
    letting_go_ = std::exchange(other.letting_go_, 0);
    past_head_ = std::exchange(other.past_head_, 0);
    account_ = std::exchange(other.account_, nullptr);
  }
  return *this;
}

void MemoryBudget::Lease::drop() noexcept {
  release();
  if (budget_ != nullptr && account_ != nullptr) budget_->forget(account_);
  budget_ = nullptr;
  account_ = nullptr;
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
  const Room room = budget_->acquire(*this, bytes, how);
  if (room == Room::kLetGo) letting_go_ = bytes_;
  return room;
}

void MemoryBudget::Lease::shrink_to(std::size_t bytes) noexcept {
  if (bytes >= bytes_) return;
  const std::size_t given = bytes_ - bytes;
  const std::size_t let_go = std::min(given, letting_go_);
  const std::size_t past_head = std::min(given, past_head_);
  letting_go_ -= let_go;
  past_head_ -= past_head;
  if (budget_ != nullptr) budget_->give_back(account_, given, let_go, past_head);
  bytes_ = bytes;
}

void MemoryBudget::Lease::absorb(Lease&& other) noexcept {
  if (other.budget_ == nullptr) {
    bytes_ += std::exchange(other.bytes_, 0);
    return;
  }
  if (other.budget_ != budget_) {
    // Leases of two budgets: give the other's back rather than mix them.
    other.drop();
    return;
  }
  if (other.account_ != account_) budget_->move_held(other.account_, account_, other.bytes_);
  bytes_ += std::exchange(other.bytes_, 0);
  letting_go_ += std::exchange(other.letting_go_, 0);
  past_head_ += std::exchange(other.past_head_, 0);
  other.drop();
}

namespace {
// The page the requests of this thread belong to ("" for none).
thread_local std::string t_page;
}  // namespace

MemoryBudget::PageTurn::PageTurn(std::string page) : previous_(std::exchange(t_page, std::move(page))) {}
MemoryBudget::PageTurn::~PageTurn() { t_page = std::move(previous_); }
// The page this thread's requests are now (declared in small_call_room.h,
// which is all that asks).
const std::string& current_page_turn() { return t_page; }

MemoryBudget::Lease MemoryBudget::empty() {
  const std::uint64_t age = next_age_.fetch_add(1);
  std::lock_guard lock(mu_);
  auto it = accounts_.find(t_page);
  if (it == accounts_.end()) {
    it = accounts_.emplace(t_page, Lease::Account{}).first;
    it->second.page = &it->first;
  }
  ++it->second.leases;
  return Lease(this, age, &it->second);
}

void MemoryBudget::forget(Lease::Account* account) noexcept {
  std::lock_guard lock(mu_);
  if (--account->leases == 0 && account->held == 0) accounts_.erase(*account->page);
}

void MemoryBudget::move_held(Lease::Account* from, Lease::Account* to, std::size_t bytes) noexcept {
  std::lock_guard lock(mu_);
  from->held -= bytes;
  to->held += bytes;
}

std::size_t MemoryBudget::held_by(std::string_view page) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(page);
  return it == accounts_.end() ? 0 : it->second.held;
}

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

bool MemoryBudget::fits(const Lease::Account& account, std::size_t bytes) const {
  return lacks(account, bytes) == 0;
}

std::size_t MemoryBudget::lacks(const Lease::Account& account, std::size_t bytes) const {
  // A page inside its share may use the reserve; any other stops short of it.
  const std::size_t limit = account.held + bytes <= share_ ? capacity_ : capacity_ - reserve_;
  return used_ + bytes <= limit ? 0 : used_ + bytes - limit;
}

bool MemoryBudget::large_head_other_than(std::uint64_t age) {
  if (waiting_.empty()) return false;
  const auto first = head();
  return first->first != age && first->second->bytes > capacity_ / kSmallShare;
}

std::map<std::uint64_t, MemoryBudget::Waiter*>::iterator MemoryBudget::held_passer(
    std::chrono::steady_clock::time_point now) {
  auto best = waiting_.end();
  if (waiting_.size() < 2) return best;
  const std::uint64_t head_age = head()->first;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const Waiter& w = *it->second;
    if (it->first == head_age || w.let_go || now < w.since + pass_after_ || !fits(*w.account, w.bytes)) continue;
    if (best == waiting_.end() || comes_before(*w.page, it->first, best)) best = it;
  }
  return best;
}

std::optional<MemoryBudget::Lease> MemoryBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
  Lease lease = empty();
  if (!lease.grow(bytes, wait)) return std::nullopt;
  return lease;
}

MemoryBudget::Room MemoryBudget::acquire(Lease& lease, std::size_t bytes, const Wait& how) {
  const std::size_t holds = lease.bytes_;
  const std::uint64_t age = lease.age_;
  // Not even with everything else given back: a lease that holds more than
  // a share stops short of the reserve.
  if (bytes > capacity_ || holds > capacity_ - bytes) return Room::kRefused;
  if (holds + bytes > share_ && holds + bytes > capacity_ - reserve_) return Room::kRefused;
  std::unique_lock lock(mu_);
  Lease::Account& account = *lease.account_;
  const std::string& page = t_page;  // this thread's: it does not change during the call
  // A grant while requests wait counts as the page's turn; a small one
  // that passes a large request heading the queue is taken past it (a
  // request whose turn comes before the head's passes nothing).
  auto grant = [&](bool passing) {
    if (!waiting_.empty()) served_[page] = ++grants_;
    if (passing && how.wait.count() > 0 && large_head_other_than(age)) {
      lease.past_head_ += bytes;
      past_head_ += bytes;
    }
    used_ += bytes;
    account.held += bytes;
    lease.bytes_ += bytes;
    if (used_ > peak_) peak_ = used_;
    return Room::kGiven;
  };
  // A take that never waits never queues either; a waiting one is served
  // at once only when no waiting request comes before it.
  if (how.wait.count() <= 0) return fits(account, bytes) ? grant(false) : Room::kRefused;
  const bool small = bytes <= capacity_ / kSmallShare;
  // A small request that fits never waits behind larger ones, but takes
  // past a large head only what small_room() leaves (or what its page's
  // share allows).
  auto small_may_pass = [&] {
    return small && fits(account, bytes) &&
           (!large_head_other_than(age) || past_head_ + bytes <= small_room_ || account.held + bytes <= share_);
  };
  if (fits(account, bytes) && (waiting_.empty() || comes_before(page, age, head()))) return grant(false);
  if (small_may_pass()) return grant(true);

  const auto asked = std::chrono::steady_clock::now();
  const auto last = asked + wait_most_;  // refused then at the latest
  Waiter self{bytes, holds, how.may_let_go, &page, &account, asked};
  waiting_.emplace(age, &self);
  settle();
  std::chrono::steady_clock::time_point head_since{};
  bool heading = false;  // head_since counts its wait as the head
  std::size_t least_used = 0;  // the least held since it became the head, or since then
  std::uint64_t seen_given_back = 0;  // what had been given back when its wait last began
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
    if (now >= last) break;  // it waited all it may, whatever came back meanwhile
    if (head()->first != age) {
      if (small_may_pass()) {
        room = grant(true);
        break;
      }
      // Held behind the head as long as it may be: it passes, in its turn
      // among those that may.
      if (now >= asked + pass_after_ && fits(account, bytes)) {
        const auto passer = held_passer(now);
        if (passer != waiting_.end() && passer->first == age) {
          room = grant(false);
          break;
        }
      }
      heading = false;  // the wait is counted again when it is the head again
    } else {
      if (fits(account, bytes)) {
        room = grant(false);
        break;
      }
      // Its wait counts from when it became the head, and again from when
      // it finds that room came back since it last looked (it looks at
      // least when its wait would end), also room that small requests
      // passing it took again since.
      if (!heading || used_ < least_used || given_back_ != seen_given_back) {
        heading = true;
        head_since = now;
        least_used = used_;
        seen_given_back = given_back_;
      }
      if (now >= head_since + how.wait) break;
    }
    auto until = std::min((heading ? head_since : now) + how.wait, last);
    if (now < asked + pass_after_) until = std::min(until, asked + pass_after_);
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
  // One held behind the head long enough may pass now.
  if (held_passer(std::chrono::steady_clock::now()) != waiting_.end()) room_.notify_all();
  const auto first = head();
  const std::uint64_t head_age = first->first;
  const Waiter* head = first->second;
  const std::size_t lacks = this->lacks(*head->account, head->bytes);
  if (lacks == 0) {
    room_.notify_all();
    return;
  }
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

void MemoryBudget::give_back(Lease::Account* account, std::size_t bytes, std::size_t letting_go,
                             std::size_t past_head) noexcept {
  std::lock_guard lock(mu_);
  given_back_ += bytes;
  used_ = bytes > used_ ? 0 : used_ - bytes;
  if (account != nullptr) account->held = bytes > account->held ? 0 : account->held - bytes;
  letting_go_ = letting_go > letting_go_ ? 0 : letting_go_ - letting_go;
  past_head_ = past_head > past_head_ ? 0 : past_head_ - past_head;
  if (account != nullptr && account->held == 0 && account->leases == 0) accounts_.erase(*account->page);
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
  // Never destroyed: threads that outlive main() (a database connection
  // closing, a reply let go as the program ends) still give their leases
  // back to it.
  static MemoryBudget* const budget = new MemoryBudget(kPageMemoryBytes, kPageMemoryReserve);
  return *budget;
}

}  // namespace quorlin::platform
