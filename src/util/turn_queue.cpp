#include "util/turn_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorlin::text {

TurnQueue::Stretch& TurnQueue::open_stretch() {
  if (stretches_.empty() || stretches_.back().barrier) stretches_.emplace_back();
  return stretches_.back();
}

TurnQueue::Put TurnQueue::put(std::string line, std::optional<std::string> sender, std::uint8_t tag,
                              bool waits_for_held) {
  std::unique_lock lock(mu_);
  if (stopped_ || closed_) return Put::kStopped;
  Item item;
  item.tag = tag;
  item.waits_for_held = waits_for_held && !sender;
  item.large = line.size() > limits_.small_line;
  item.counted = line.size() + kLineOverhead + (sender ? sender->size() : 0);
  item.charged = item.large ? limits_.small_line : item.counted;
  if (sender) {
    auto held = sender_bytes_.find(*sender);
    const std::size_t has = held == sender_bytes_.end() ? 0 : held->second;
    if (has + item.charged > limits_.sender_bytes) return Put::kSenderFull;
  }
  // Everyone's lines together: the reader waits for room. A small line
  // alone always fits; a large line that does not fit may take the one
  // place beyond the bound when nothing of its sender and no barrier waits
  // before it (a barrier: nothing at all), as it is then taken within one
  // turn of each sender.
  auto fits = [&] { return total_ + item.counted <= limits_.total_bytes || (!item.large && total_ == 0); };
  auto may_go_beyond = [&] {
    const bool no_barrier = stretches_.empty() || (stretches_.size() == 1 && !stretches_.front().barrier);
    return item.large && !beyond_ && (sender ? no_barrier && !sender_bytes_.contains(*sender) : lines_ == 0);
  };
  changed_.wait(lock, [&] { return stopped_ || closed_ || fits() || may_go_beyond(); });
  if (stopped_ || closed_) return Put::kStopped;
  if (!fits()) {
    beyond_ = true;
    item.beyond = true;
  } else {
    total_ += item.counted;
  }
  if (sender) sender_bytes_[*sender] += item.charged;
  item.line = std::move(line);
  item.sender = std::move(sender);
  item.serial = ++serial_;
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
  return Put::kQueued;
}

void TurnQueue::hand_on_held(Stretch& gone) {
  if (stretches_.empty()) stretches_.emplace_back();
  Stretch& next = stretches_.front();
  // In their turn order, ahead of the senders of the next stretch.
  for (auto sender = gone.turns.rbegin(); sender != gone.turns.rend(); ++sender) {
    std::deque<Item>& held = gone.senders.find(*sender)->second;
    auto [queue, fresh] = next.senders.try_emplace(*sender);
    queue->second.insert(queue->second.begin(), std::make_move_iterator(held.begin()),
                         std::make_move_iterator(held.end()));
    if (fresh) {
      next.turns.push_front(*sender);
    } else {
      std::erase(next.turns, *sender);
      next.turns.push_front(*sender);
    }
  }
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
      // The first sender in turn that is not on hold.
      auto next = std::find_if(stretch.turns.begin(), stretch.turns.end(),
                               [&](const std::string& sender) { return !held_.contains(sender); });
      if (next != stretch.turns.end()) {
        std::string sender = std::move(*next);
        stretch.turns.erase(next);
        auto queue = stretch.senders.find(sender);
        item = std::move(queue->second.front());
        queue->second.pop_front();
        if (queue->second.empty()) {
          stretch.senders.erase(queue);
        } else {
          stretch.turns.push_back(std::move(sender));
        }
      } else if (stretch.turns.empty() && stretch.barrier && held_.empty()) {
        item = std::move(stretch.barrier);
        stretches_.pop_front();
      } else if (stretch.barrier && !stretch.barrier->waits_for_held) {
        // Every sender left is on hold (a line of it taken before the
        // barrier is still being read): the barrier does not wait for
        // them, their lines go on after it.
        item = std::move(stretch.barrier);
        Stretch gone = std::move(stretch);
        stretches_.pop_front();
        hand_on_held(gone);
      }
      if (item) {
        --lines_;
        if (item->sender) {
          taken_[*item->sender] = item->serial;
          auto held = sender_bytes_.find(*item->sender);
          held->second -= item->charged;
          if (held->second == 0) sender_bytes_.erase(held);
        }
        // A large line's memory is counted until it has been handled.
        if (!item->large) total_ -= item->counted;
        changed_.notify_all();
        return item;
      }
      // The last stretch, empty and open: lines may still come.
    }
    // Closed: the lines still waiting (held ones too) are taken first, and
    // the end comes once no sender is on hold, so that what a held line
    // hands on is handled before the end.
    if (closed_ && lines_ == 0 && held_.empty()) return std::nullopt;
    changed_.wait(lock);
  }
}

void TurnQueue::done(const Item& item) {
  if (!item.large && !item.sender) return;
  std::lock_guard lock(mu_);
  if (item.sender) {
    if (auto it = taken_.find(*item.sender); it != taken_.end() && it->second == item.serial) taken_.erase(it);
  }
  if (!item.large) return;
  if (item.beyond) {
    beyond_ = false;
  } else {
    total_ -= item.counted;
  }
  changed_.notify_all();
}

void TurnQueue::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

void TurnQueue::end_keeping_held() {
  std::lock_guard lock(mu_);
  closed_ = true;
  auto kept = [&](const std::string& sender) { return held_.contains(sender) || taken_.contains(sender); };
  auto drop = [&](const Item& item) {
    --lines_;
    if (item.sender) {
      auto held = sender_bytes_.find(*item.sender);
      held->second -= item.charged;
      if (held->second == 0) sender_bytes_.erase(held);
    }
    if (item.beyond) {
      beyond_ = false;
    } else {
      total_ -= item.counted;
    }
  };
  // The kept lines of every stretch, in one: no barrier is left between them.
  Stretch keep;
  for (Stretch& stretch : stretches_) {
    for (const std::string& sender : stretch.turns) {
      std::deque<Item>& lines = stretch.senders.find(sender)->second;
      if (!kept(sender)) {
        for (const Item& item : lines) drop(item);
        continue;
      }
      auto [queue, fresh] = keep.senders.try_emplace(sender);
      if (fresh) keep.turns.push_back(sender);
      std::move(lines.begin(), lines.end(), std::back_inserter(queue->second));
    }
    if (stretch.barrier) drop(*stretch.barrier);
  }
  stretches_.clear();
  if (!keep.turns.empty()) stretches_.push_back(std::move(keep));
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

void TurnQueue::hold(const std::string& sender) {
  std::lock_guard lock(mu_);
  ++held_[sender];
}

bool TurnQueue::waits_before(const std::string& sender, std::uint64_t serial) const {
  std::lock_guard lock(mu_);
  if (held_.contains(sender)) return true;
  if (auto it = taken_.find(sender); it != taken_.end() && it->second < serial) return true;
  // A sender's lines are in the order put, stretch after stretch.
  for (const Stretch& stretch : stretches_) {
    if (auto queue = stretch.senders.find(sender); queue != stretch.senders.end() && !queue->second.empty()) {
      return queue->second.front().serial < serial;
    }
  }
  return false;
}

void TurnQueue::release(const std::string& sender) {
  std::lock_guard lock(mu_);
  auto it = held_.find(sender);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
  changed_.notify_all();
}

}  // namespace quorlin::text
