#include "platform/memory_budget.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quorlin::platform {

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryBudget::Lease::grow(std::size_t bytes, std::chrono::milliseconds wait) {
  if (budget_ != nullptr && !budget_->acquire(bytes, wait)) return false;
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Lease::shrink_to(std::size_t bytes) noexcept {
  if (bytes >= bytes_) return;
  if (budget_ != nullptr) budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

void MemoryBudget::Lease::absorb(Lease&& other) noexcept {
  if (other.budget_ == budget_ || other.budget_ == nullptr) {
    bytes_ += std::exchange(other.bytes_, 0);
    other.budget_ = nullptr;
    return;
  }
  // Leases of two budgets: give the other's back rather than mix them.
  other.release();
}

std::optional<MemoryBudget::Lease> MemoryBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
  if (!acquire(bytes, wait)) return std::nullopt;
  return Lease(this, bytes);
}

bool MemoryBudget::acquire(std::size_t bytes, std::chrono::milliseconds wait) {
  if (bytes > capacity_) return false;
  std::unique_lock lock(mu_);
  auto fits = [&] { return used_ + bytes <= capacity_; };
  if (!fits()) {
    if (wait.count() <= 0 || !room_.wait_for(lock, wait, fits)) return false;
  }
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) noexcept {
  {
    std::lock_guard lock(mu_);
    used_ = bytes > used_ ? 0 : used_ - bytes;
  }
  room_.notify_all();
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::string MemoryBudget::refusal(std::string_view what, std::size_t bytes) const {
  return fmt::format(
      "{} needs {} more bytes of memory than pages may hold at once ({} of {} in use); try again when other "
      "requests have finished",
      what, bytes, in_use(), capacity_);
}

std::size_t reserve_leased(std::string& text, MemoryBudget::Lease& lease, std::size_t more,
                           std::chrono::milliseconds wait) {
  const std::size_t need = text.size() + more;
  if (need <= text.capacity()) return 0;
  const std::size_t capacity =
      std::max(need, text.capacity() + std::min(std::max<std::size_t>(text.capacity(), 4096), kLeasedTextStep));
  if (!lease.grow(capacity, wait)) return capacity;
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
