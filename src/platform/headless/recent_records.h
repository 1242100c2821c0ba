// What the headless backends remember of what they were asked, for tests to
// read: the most recent records of one kind, at most kMaxRecords of them and
// at most kMaxBytes of their text together; the oldest go first. The newest
// record always stays, however large, so a test can read the last thing that
// happened (its size is bounded where it came from). A long run holds no
// more than this however much traffic passes. Not thread-safe: the owner
// keeps it behind its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace quorlin::platform {

template <class T>
class RecentRecords {
 public:
  static constexpr std::size_t kMaxRecords = 4096;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // Keeps `record`, which holds `bytes` of text, and lets the oldest go
  // while more than the bounds are kept.
  void add(T record, std::size_t bytes) {
    kept_.emplace_back(std::move(record), bytes);
    bytes_ += bytes;
    while (kept_.size() > 1 && (kept_.size() > kMaxRecords || bytes_ > kMaxBytes)) {
      bytes_ -= kept_.front().second;
      kept_.pop_front();
    }
  }
  // The records kept, oldest first.
  std::vector<T> list() const {
    std::vector<T> out;
    out.reserve(kept_.size());
    for (const auto& [record, _] : kept_) out.push_back(record);
    return out;
  }
  // The kept record `match` accepts, the newest first; nullptr when none.
  template <class Match>
  T* find_last(Match match) {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (match(it->first)) return &it->first;
    }
    return nullptr;
  }
  void clear() {
    kept_.clear();
    bytes_ = 0;
  }

 private:
  std::deque<std::pair<T, std::size_t>> kept_;
  std::size_t bytes_ = 0;
};

}  // namespace quorlin::platform
