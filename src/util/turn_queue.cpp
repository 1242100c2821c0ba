#include "util/turn_queue.h"

#include <utility>

namespace quorlin::text {

TurnQueue::Stretch& TurnQueue::open_stretch() {
  if (stretches_.empty() || stretches_.back().barrier) stretches_.emplace_back();
  return stretches_.back();
}

TurnQueue::Put TurnQueue::put(std::string line, std::optional<std::string> sender, std::uint8_t tag) {
  std::unique_lock lock(mu_);
  const bool large = line.size() > limits_.small_line;
  Item item;
  item.tag = tag;
  item.large = large;
  item.counted = large ? 0 : line.size() + kLineOverhead + (sender ? sender->size() : 0);
  if (!large) {
    if (sender) {
      auto held = sender_bytes_.find(*sender);
      const std::size_t has = held == sender_bytes_.end() ? 0 : held->second;
      if (has + item.counted > limits_.sender_bytes) return Put::kSenderFull;
    }
    // Everyone's lines together: the reader waits for room (a line alone
    // always fits).
    changed_.wait(lock, [&] { return stopped_ || total_ == 0 || total_ + item.counted <= limits_.total_bytes; });
    if (stopped_) return Put::kStopped;
    total_ += item.counted;
    if (sender) sender_bytes_[*sender] += item.counted;
  } else {
    if (stopped_) return Put::kStopped;
    ++large_;
  }
  item.line = std::move(line);
  item.sender = std::move(sender);
  ++lines_;
  Stretch& stretch = open_stretch();
  if (item.sender) {
    auto queue = stretch.senders.find(*item.sender);
    if (queue == stretch.senders.end()) {
      stretch.turns.push_back(*item.sender);
      queue = stretch.senders.emplace(*item.sender, std::deque<Item>()).first;
    }
    queue->second.push_back(std::move(item));
  } else {
    stretch.barrier = std::move(item);
  }
  changed_.notify_all();
  // A large line is held once: the reader goes on when it has been handled.
  if (large) changed_.wait(lock, [&] { return stopped_ || large_ == 0; });
  return stopped_ ? Put::kStopped : Put::kQueued;
}

void TurnQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<TurnQueue::Item> TurnQueue::take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return std::nullopt;
    if (!stretches_.empty()) {
      Stretch& stretch = stretches_.front();
      std::optional<Item> item;
      if (!stretch.turns.empty()) {
        std::string sender = std::move(stretch.turns.front());
        stretch.turns.pop_front();
        auto queue = stretch.senders.find(sender);
        item = std::move(queue->second.front());
        queue->second.pop_front();
        if (queue->second.empty()) {
          stretch.senders.erase(queue);
        } else {
          stretch.turns.push_back(std::move(sender));
        }
      } else if (stretch.barrier) {
        item = std::move(stretch.barrier);
        stretches_.pop_front();
      }
      if (item) {
        --lines_;
        if (item->counted > 0) {
          total_ -= item->counted;
          if (item->sender) {
            auto held = sender_bytes_.find(*item->sender);
            held->second -= item->counted;
            if (held->second == 0) sender_bytes_.erase(held);
          }
          changed_.notify_all();
        }
        return item;
      }
      // The last stretch, empty and open: lines may still come.
    }
    if (closed_) return std::nullopt;
    changed_.wait(lock);
  }
}

void TurnQueue::done(const Item& item) {
  if (!item.large) return;
  std::lock_guard lock(mu_);
  --large_;
  changed_.notify_all();
}

void TurnQueue::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

std::size_t TurnQueue::waiting_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t TurnQueue::waiting_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace quorlin::text
