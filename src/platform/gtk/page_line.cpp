#include "platform/gtk/page_line.h"

#include <algorithm>
#include <utility>

namespace quorlin::platform::gtk {

void PageLine::push(Handover handover) {
  if (entries_.empty() && !draining_) {
    handover();
    return;
  }
  entries_.push_back(Entry{next_place_++, true, std::move(handover)});
  drain();
}

std::uint64_t PageLine::reserve() {
  entries_.push_back(Entry{next_place_, false, std::nullopt});
  return next_place_++;
}

bool PageLine::settle(std::uint64_t place, std::optional<Handover> handover) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.place == place; });
  if (it == entries_.end() || it->ready) return false;
  it->ready = true;
  it->handover = std::move(handover);
  drain();
  return true;
}

void PageLine::flush() {
  for (Entry& e : entries_) {
    if (!e.ready) e = Entry{e.place, true, std::nullopt};
  }
  drain();
}

std::size_t PageLine::held() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.ready && e.handover; }));
}

void PageLine::drain() {
  // A handover may come back here (an answer given at once): the outer
  // drain goes on in order.
  if (draining_) return;
  draining_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{draining_};
  while (!entries_.empty() && entries_.front().ready) {
    std::optional<Handover> handover = std::move(entries_.front().handover);
    entries_.pop_front();
    if (handover) (*handover)();
  }
}

}  // namespace quorlin::platform::gtk
