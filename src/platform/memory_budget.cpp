#include "platform/memory_budget.h"
#include "platform/small_call_room.h"

#include <algorithm>
#include <utility>
#include <vector>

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

MemoryBudget::Lease MemoryBudget::Lease::split(std::size_t bytes) {
  Lease out;
  const std::size_t moved = std::min(bytes, bytes_);
  if (budget_ == nullptr) {
    out.bytes_ = moved;
    bytes_ -= moved;
    return out;
  }
  {
    std::lock_guard lock(budget_->mu_);
    ++account_->leases;
  }
  out = Lease(budget_, budget_->next_age_.fetch_add(1), account_);
  out.bytes_ = moved;
  bytes_ -= moved;
  // What was let go or taken past a large head goes with the bytes, so
  // that each lease gives its part back with its own.
  out.letting_go_ = letting_go_ > bytes_ ? letting_go_ - bytes_ : 0;
  letting_go_ -= out.letting_go_;
  out.past_head_ = past_head_ > bytes_ ? past_head_ - bytes_ : 0;
  past_head_ -= out.past_head_;
  return out;
}

namespace {
// The page the requests of this thread belong to ("" for none).
thread_local std::string t_page;
}  // namespace

MemoryBudget::PageTurn::PageTurn(std::string page) : previous_(std::exchange(t_page, std::move(page))) {}
MemoryBudget::PageTurn::~PageTurn() { t_page = std::move(previous_); }
const std::string& MemoryBudget::PageTurn::current() { return t_page; }

namespace {
// What the requests of this thread call around a wait (WaitAside).
thread_local const std::function<bool(bool)>* t_wait_aside = nullptr;
}  // namespace

MemoryBudget::WaitAside::WaitAside(std::function<bool(bool)> aside)
    : aside_(std::move(aside)), previous_(std::exchange(t_wait_aside, &aside_)) {}
MemoryBudget::WaitAside::~WaitAside() { t_wait_aside = previous_; }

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
  const std::uint64_t mine = served(page), theirs = served(other->second->page);
  return mine != theirs ? mine < theirs : age < other->first;
}

std::map<std::uint64_t, MemoryBudget::Waiter*>::iterator MemoryBudget::head() {
  auto best = waiting_.begin();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (comes_before(it->second->page, it->first, best)) best = it;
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

bool MemoryBudget::may_pass_small(const Lease::Account& account, std::size_t bytes, std::uint64_t age) {
  return bytes <= capacity_ / kSmallShare && fits(account, bytes) &&
         (!large_head_other_than(age) || past_head_ + bytes <= small_room_ || account.held + bytes <= share_);
}

std::map<std::uint64_t, MemoryBudget::Waiter*>::iterator MemoryBudget::passer(
    std::uint64_t head_age, std::chrono::steady_clock::time_point now) {
  auto small = waiting_.end(), held = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const Waiter& w = *it->second;
    if (it->first == head_age) continue;
    if (may_pass_small(*w.account, w.bytes, it->first)) {
      if (small == waiting_.end() || comes_before(w.page, it->first, small)) small = it;
    } else if (now >= w.since + pass_after_ && fits(*w.account, w.bytes)) {
      if (held == waiting_.end() || comes_before(w.page, it->first, held)) held = it;
    }
  }
  return small != waiting_.end() ? small : held;
}

void MemoryBudget::grant(Lease& lease, const std::string& page, std::size_t bytes, bool passing) {
  // A grant while requests wait counts as the page's turn; a small one
  // that passes a large request heading the queue is taken past it (a
  // request whose turn comes before the head's passes nothing).
  if (!waiting_.empty()) served_[page] = ++grants_;
  if (passing && large_head_other_than(lease.age_)) {
    lease.past_head_ += bytes;
    past_head_ += bytes;
  }
  used_ += bytes;
  lease.account_->held += bytes;
  lease.bytes_ += bytes;
  if (used_ > peak_) peak_ = used_;
}

void MemoryBudget::leave(std::map<std::uint64_t, Waiter*>::iterator it, Room outcome) {
  Waiter& w = *it->second;
  w.outcome = outcome;
  w.done = true;
  waiting_.erase(it);
  anyone_waits_.store(!waiting_.empty(), std::memory_order_relaxed);
  // Turns are counted while requests wait: with none waiting, every page
  // starts afresh.
  if (waiting_.empty()) served_.clear();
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
  // Steps back into its pool (WaitAside) once answered, outside the lock.
  struct Aside {
    bool asked = false, stepped = false;
    ~Aside() {
      if (stepped) (*t_wait_aside)(false);
    }
  } aside;
  std::unique_lock lock(mu_);
  Lease::Account& account = *lease.account_;
  const std::string& page = t_page;  // this thread's: it does not change during the call
  for (;;) {
    // A take that never waits never queues either; a waiting one is served
    // at once only when no waiting request comes before it, or when it is
    // small and may pass them.
    if (how.wait.count() <= 0) {
      if (!fits(account, bytes)) return Room::kRefused;
      grant(lease, page, bytes, false);
      return Room::kGiven;
    }
    if (fits(account, bytes) && (waiting_.empty() || comes_before(page, age, head()))) {
      moved(page, age);
      grant(lease, page, bytes, false);
      return Room::kGiven;
    }
    if (may_pass_small(account, bytes, age)) {
      moved(page, age);
      grant(lease, page, bytes, true);
      return Room::kGiven;
    }
    if (aside.asked || t_wait_aside == nullptr || !*t_wait_aside) break;
    // It will wait: its thread first steps aside from its pool, and looks
    // again (room may have come meanwhile).
    aside.asked = true;
    lock.unlock();
    aside.stepped = (*t_wait_aside)(true);
    lock.lock();
  }

  const auto asked = std::chrono::steady_clock::now();
  Waiter self{&lease, bytes, holds, how.may_let_go, page, &account, asked};
  waiting_.emplace(age, &self);
  anyone_waits_.store(true, std::memory_order_relaxed);
  serve(asked);
  // It waits on while its wait moves, however long that takes, and is
  // refused once it stands still: its own wait passes in which no memory
  // came back and no request before it was served, or wait_most() passes
  // in which no request before it was served (memory that others take and
  // give back again keeps it from standing still only that long).
  while (!self.done) {
    const auto now = std::chrono::steady_clock::now();
    auto until = now + pass_after_;  // looked at again at least this often
    if (how.cancel != nullptr) {
      if (how.cancel->load()) {
        leave(waiting_.find(age), Room::kRefused);
        break;
      }
      until = std::min(until, now + std::chrono::milliseconds(50));
    }
    const auto still_until = self.stirred_since + how.wait;
    const auto stalled_until = self.moved_since + wait_most_;
    if (now >= still_until || now >= stalled_until) {
      leave(waiting_.find(age), Room::kRefused);
      break;
    }
    until = std::min({until, still_until, stalled_until});
    // Behind the head, it may pass it pass_after() after it began to wait.
    if (now < asked + pass_after_ && head()->first != age) until = std::min(until, asked + pass_after_);
    room_.wait_until(lock, until);
    if (!self.done) serve(std::chrono::steady_clock::now());
  }
  if (self.outcome == Room::kRefused) {
    // The next head may be served now.
    serve(std::chrono::steady_clock::now());
    room_.notify_all();
  }
  return self.outcome;
}

void MemoryBudget::moved(const std::string& page, std::uint64_t age) {
  if (waiting_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    Waiter& w = *it->second;
    if (it->first == age || !comes_before(page, age, it)) continue;
    // Another page moves it once in its wait (it comes after it then until
    // its own page is served again), its own page's older requests each
    // time: no page keeps a request waiting that it never serves.
    if (page != w.page) {
      if (std::find(w.moved_by.begin(), w.moved_by.end(), page) != w.moved_by.end()) continue;
      w.moved_by.push_back(page);
    }
    w.moved_since = now;
    w.stirred_since = now;
  }
}

void MemoryBudget::serve(std::chrono::steady_clock::time_point now) {
  bool served_any = false;
  while (!waiting_.empty()) {
    auto first = head();
    Waiter& w = *first->second;
    auto next = first;
    bool passing = false;
    if (!fits(*w.account, w.bytes)) {
      // Past the head only while the head itself cannot be served; a small
      // request counts what it takes past a large head, one held behind it
      // long enough does not.
      next = passer(first->first, now);
      if (next == waiting_.end()) break;
      passing = may_pass_small(*next->second->account, next->second->bytes, next->first);
    }
    Waiter& served = *next->second;
    // The requests it came before moved on in the queue.
    moved(served.page, next->first);
    grant(*served.lease, served.page, served.bytes, passing);
    leave(next, Room::kGiven);
    served_any = true;
  }
  if (!waiting_.empty()) let_go_for_head();
  if (served_any) room_.notify_all();
}

void MemoryBudget::let_go_for_head() {
  const auto first = head();
  const std::uint64_t head_age = first->first;
  const Waiter* head = first->second;
  const std::size_t lacks = this->lacks(*head->account, head->bytes);
  if (lacks == 0) return;
  std::size_t freeing = letting_go_;
  std::size_t could = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first != head_age && it->second->may_let_go) could += it->second->holds;
  }
  // Letting go is worth it only when it makes room for the head; until
  // then memory given back by others may.
  if (freeing >= lacks || freeing + could < lacks) return;
  std::vector<std::uint64_t> youngest;
  for (auto it = waiting_.rbegin(); freeing < lacks && it != waiting_.rend(); ++it) {
    const Waiter& w = *it->second;
    if (it->first == head_age || !w.may_let_go || w.holds == 0) continue;
    freeing += w.holds;
    youngest.push_back(it->first);
  }
  for (const std::uint64_t age : youngest) {
    auto it = waiting_.find(age);
    letting_go_ += it->second->holds;
    ++let_go_count_;
    leave(it, Room::kLetGo);
  }
  room_.notify_all();
}

void MemoryBudget::when_let_go(std::size_t through, std::function<void()> let_go) {
  std::lock_guard lock(mu_);
  let_go_through_ = through;
  given_back_ = 0;
  let_go_ = std::move(let_go);
}

void MemoryBudget::give_back(Lease::Account* account, std::size_t bytes, std::size_t letting_go,
                             std::size_t past_head) noexcept {
  std::unique_lock lock(mu_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
  given_back_ += bytes;
  const bool let_go = let_go_ && given_back_ >= let_go_through_;
  if (let_go) given_back_ = 0;
  if (account != nullptr) account->held = bytes > account->held ? 0 : account->held - bytes;
  letting_go_ = letting_go > letting_go_ ? 0 : letting_go_ - letting_go;
  past_head_ = past_head > past_head_ ? 0 : past_head_ - past_head;
  if (account != nullptr && account->held == 0 && account->leases == 0) accounts_.erase(*account->page);
  const auto now = std::chrono::steady_clock::now();
  serve(now);
  // Memory came back: what still waits has not stood still (a page's small
  // calls, whose room comes and goes all along, count for nothing).
  if (bytes >= std::max<std::size_t>(share_, 1)) {
    for (auto& [age, w] : waiting_) w->stirred_since = now;
  }
  lock.unlock();
  // Set once before any lease: read without the lock.
  if (let_go) let_go_();
}

void MemoryBudget::stir() {
  // Called often by work under way: nothing to do while none waits, and
  // once every kStirEvery is enough (the waits it keeps are seconds long).
  if (!anyone_waits_.load(std::memory_order_relaxed)) return;
  const auto now_ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_stir_.load(std::memory_order_relaxed);
  if (now_ticks - last < std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStirEvery).count() ||
      !last_stir_.compare_exchange_strong(last, now_ticks, std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard lock(mu_);
  if (waiting_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [age, w] : waiting_) w->stirred_since = now;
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
  // The text grew: the work that builds it moved on.
  page_memory().stir();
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
