// The order of one page document's calls. Calls reach the native side by
// two ways: a script message (read on the main thread as it comes) and a
// POST whose body is read on a worker. A call whose bytes go as a POST first
// takes its place in the line by a message (the transport asks for room:
// call_post.cpp), so its place is known before its body is read; the calls
// after it wait in the line until it has been handed to the application,
// or until its place is given up (its room or its body refused, its
// document gone before it sent its body). A body that comes late keeps its
// place: its room may have been let go meanwhile, and is taken again. Each
// waiting call keeps what it holds (its memory lease among it) until it is
// handed over.
#pragma once

#include <algorithm>
#include <chrono>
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
// token, until its POST comes (call_post.cpp). Its place in the line is
// kept until then, however late the POST comes, or until its document
// goes; its room is held for ticket_room_wait() only, then let go (the
// ticket keeps kWaitingCallBytes of it, as a waiting call does) and taken
// again when the POST comes.
struct PostTicket {
  std::uint64_t place = 0;
  std::string command;
  std::optional<std::size_t> args_size;  // bytes of the arguments' text, when they go in the body
  std::size_t bytes_size = 0;
  MemoryBudget::Lease room;

  // The room the call's body takes: the arguments, and twice the bytes
  // (WebKit holds the request's body until the call is answered, beside
  // the bytes read from it; the arguments' parse leases its own as it
  // reads).
  static std::size_t room_for(std::optional<std::size_t> args_size, std::size_t bytes_size) {
    return args_size.value_or(0) + 2 * bytes_size;
  }
  std::size_t room_size() const { return room_for(args_size, bytes_size); }
  // Whether its room was let go while its POST did not come.
  bool lapsed = false;
  void let_room_go() {
    room.shrink_to(std::min(room.size(), kWaitingCallBytes));
    lapsed = true;
  }
};

// How long a ticket holds its room for a POST that has not come.
inline constexpr std::chrono::milliseconds kTicketRoomWait{5000};
std::chrono::milliseconds ticket_room_wait();
// Sets it, for tests that make a page late deterministically.
void set_ticket_room_wait_for_tests(std::chrono::milliseconds wait);

// What one document's calls wait for: its line, its asks for room (one
// waits at a time, the others after it in order) and its tickets by token.
struct DocumentCalls {
  std::uint64_t document = 0;  // the document's identity (new_document_id)
  PageLine line;
  std::deque<std::function<void()>> room_asks;
  bool asking = false;
  std::map<std::string, PostTicket> tickets;
  // The places whose POST has not come (room asked for, or a ticket given),
  // with the transport's number of their call (0 when the ask named none)
  // and the bytes their body carries: the call sent again as a message as
  // its page goes takes its place.
  struct Awaited {
    std::uint64_t number = 0;
    std::size_t bytes = 0;
  };
  std::map<std::uint64_t, Awaited> awaiting;
  // The highest number an ask for room named.
  std::uint64_t highest_asked = 0;
  bool idle() const { return line.empty() && room_asks.empty() && !asking && tickets.empty(); }
  // The bytes of the bodies still on their way (asked for, not come).
  std::size_t travelling() const {
    std::size_t bytes = 0;
    for (const auto& [place, awaited] : awaiting) bytes += awaited.bytes;
    return bytes;
  }

  // Runs `ask` (which takes room off the main thread, and calls
  // room_answered() once answered) now when no ask of the document waits
  // for room, else in its turn: after those waiting, or before them when
  // `first` (a call that took its place before theirs).
  void ask_room(std::function<void()> ask, bool first = false);
  void room_answered();
  // The document has gone: the tickets whose POST never came give up their
  // places (the calls behind them go on) and their rooms.
  void let_go_tickets();
};

}  // namespace quorlin::platform::gtk
