// A mutex that remembers that a holder failed.
//
// When the scope holding the lock is left by an exception, the mutex is
// marked poisoned: the data it guards may be half-changed. Later lock() calls
// still lock and give access, but tell the caller, who decides what that
// means (the credential vault answers "busy", for instance).
//
//   PoisonMutex<std::optional<Recording>> active;
//   auto guard = active.lock();
//   if (guard.poisoned()) return fail("busy");
//   (*guard)->id ...
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

namespace quorlin {

template <class T = std::monostate>
class PoisonMutex {
 public:
  class Guard;

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is held. The guard tells whether the mutex was
  // poisoned when it was taken.
  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_), poisoned_(other.poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }

    // The mutex was poisoned when this guard took it.
    bool poisoned() const noexcept { return poisoned_; }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) noexcept
        : owner_(owner), exceptions_(std::uncaught_exceptions()), poisoned_(owner->is_poisoned()) {}

    PoisonMutex* owner_;
    int exceptions_;
    bool poisoned_;
  };

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quorlin
