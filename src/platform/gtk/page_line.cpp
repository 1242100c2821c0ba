/*
 * Keeps one document's calls in the order their places were taken: push and reserve append
 * entries, settle readies a reserved place or gives it up, flush readies every place, and drain
 * hands over ready entries from the front until it meets one still waiting. DocumentCalls lets one
 * ask for room run at a time and gives up its tickets' places.
 */
#include "platform/gtk/page_line.h"

#include <algorithm>
#include <utility>

namespace quorlin::platform::gtk {

void PageLine::push(Handover handover) {
  // With nothing waiting and no drain running, the call goes at once and takes no place number.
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
  // A drained entry is gone, and a place settled twice is ready already: both answer false and
  // leave the line as it is.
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

namespace {
std::chrono::milliseconds ticket_wait = kTicketRoomWait;
}  // namespace

std::chrono::milliseconds ticket_room_wait() { return ticket_wait; }
void set_ticket_room_wait_for_tests(std::chrono::milliseconds wait) { ticket_wait = wait; }

void DocumentCalls::ask_room(std::function<void()> ask, bool first) {
  if (asking) {
    if (first) room_asks.push_front(std::move(ask));
    else room_asks.push_back(std::move(ask));
    return;
  }
  asking = true;
  ask();
}

void DocumentCalls::room_answered() {
  asking = false;
  if (room_asks.empty()) return;
  auto next = std::move(room_asks.front());
  room_asks.pop_front();
  // asking is set again before next runs, so an ask made from within it queues behind it instead
  // of running alongside.
  asking = true;
  next();
}

void DocumentCalls::let_go_tickets() {
  auto gone = std::move(tickets);
  tickets.clear();
  for (auto& [token, ticket] : gone) line.settle(ticket.place, std::nullopt);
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
    // The handover is moved out and its entry popped before it runs, so a handover that pushes or
    // settles meets a line without it.
    std::optional<Handover> handover = std::move(entries_.front().handover);
    entries_.pop_front();
    if (handover) (*handover)();
  }
}

}  // namespace quorlin::platform::gtk
