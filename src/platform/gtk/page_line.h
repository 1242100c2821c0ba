// The order of one page document's calls. Calls reach the native side by
// two ways: a script message (read on the main thread as it comes) and a
// POST whose body is read on a worker. A call whose bytes go as a POST first
// takes its place in the line by a message (the transport asks for room:
// call_post.cpp), so its place is known before its body is read; the calls
// after it wait in the line until it has been handed to the application,
// or until its place is given up (its room refused, its body never sent in
// time, its document gone before it could send it). Each waiting call keeps
// what it holds (its memory lease among it) until it is handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/memory_budget.h"

namespace quorlin::platform::gtk {

// What a call waiting in a line holds of its page's memory at least (its
// arguments may hold more).
inline constexpr std::size_t kWaitingCallBytes = 2048;

class PageLine {
 public:
  // Hands a call to the application.
  using Handover = std::function<void()>;

  // A call that is ready: handed over now when no call waits before it,
  // else when its turn comes.
  void push(Handover handover);
  // A place for a call whose body is still to come; answers its number.
  std::uint64_t reserve();
  // The call of `place` is ready, or will never come (nullopt): the calls
  // after it whose turn has come are handed over. A place no longer in the
  // line is ignored (false).
  bool settle(std::uint64_t place, std::optional<Handover> handover);
  // Hands over every call that is ready, in order, and gives up every place
  // still waiting (the window goes).
  void flush();

  bool empty() const { return entries_.empty(); }
  // How many calls wait in the line for an earlier one.
  std::size_t held() const;

 private:
  void drain();

  struct Entry {
    std::uint64_t place = 0;
    bool ready = false;
    std::optional<Handover> handover;  // none for a place given up
  };
  std::deque<Entry> entries_;
  std::uint64_t next_place_ = 1;
  bool draining_ = false;
};

// Room given to a call whose bytes follow as a POST, under a one-time
// token, until its POST comes (call_post.cpp).
struct PostTicket {
  std::uint64_t place = 0;
  std::string command;
  std::optional<std::size_t> args_size;  // bytes of the arguments' text, when they go in the body
  std::size_t bytes_size = 0;
  MemoryBudget::Lease room;
};

// What one document's calls wait for: its line, its asks for room (one
// waits at a time, the others after it in order) and its tickets by token.
struct DocumentCalls {
  PageLine line;
  std::deque<std::function<void()>> room_asks;
  bool asking = false;
  std::map<std::string, PostTicket> tickets;
  // The places whose POST has not come (room asked for, or a ticket given),
  // with the transport's number of their call (0 when the ask named none):
  // the call sent again as a message as its page goes takes its place.
  std::map<std::uint64_t, std::uint64_t> awaiting;
  bool idle() const { return line.empty() && room_asks.empty() && !asking && tickets.empty(); }
};

}  // namespace quorlin::platform::gtk
