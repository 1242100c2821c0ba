// A single-use hand-over of one value between threads. The sending side may
// be copied; when its last copy goes away without sending, the channel is
// closed and the receiver learns that no value will come.
//
//   auto [tx, rx] = oneshot<int>();
//   std::thread([tx] { tx.send(42); }).detach();
//   std::optional<int> v = rx.wait();  // 42, or nullopt when closed
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlin {

template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool claimed = false;  // a sender has begun to finish the channel
  bool done = false;
  std::function<void()> on_wake;
};
// Closes the channel when the last sender goes.
template <class T>
struct OneShotGuard {
  explicit OneShotGuard(std::shared_ptr<OneShotState<T>> s) : state(std::move(s)) {}
  ~OneShotGuard() { finish(std::nullopt); }
  void deliver(T value) { finish(std::move(value)); }
  void finish(std::optional<T> value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mu);
      if (state->claimed) return;
      state->claimed = true;
      wake = std::move(state->on_wake);
    }
    if (wake) wake();
    std::lock_guard lock(state->mu);
    state->value = std::move(value);
    state->done = true;
    state->cv.notify_all();
  }
  std::shared_ptr<OneShotState<T>> state;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  // Puts the value in; later sends are ignored. Never waits for a receiver.
  void send(T value) const { guard_->deliver(std::move(value)); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot(std::function<void()> on_wake);
  using Guard = detail::OneShotGuard<T>;
  explicit OneShotSender(std::shared_ptr<Guard> g) : guard_(std::move(g)) {}
  std::shared_ptr<Guard> guard_;
};

template <class T>
class OneShotReceiver {
 public:
  // Waits for the value; nullopt when every sender went without sending.
  std::optional<T> wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
    return std::move(state_->value);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot(std::function<void()> on_wake);
  using State = detail::OneShotState<T>;
  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// `on_wake` (optional) runs once on the sending side, just before the
// receiver is woken by a value or by the closing.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot(std::function<void()> on_wake = {}) {
  auto state = std::make_shared<detail::OneShotState<T>>();
  state->on_wake = std::move(on_wake);
  auto guard = std::make_shared<detail::OneShotGuard<T>>(state);
  return {OneShotSender<T>(std::move(guard)), OneShotReceiver<T>(std::move(state))};
}

}  // namespace quorlin
