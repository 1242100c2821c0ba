// Which document of its window a call line was sent from, and when every
// call of a gone document has been handed to the application.
//
// Input order is the pages' time: a window's call put before a line whose
// handling made the window's document go (a `page` request, a close) was
// sent by that document, however late it is handled (it waited behind a
// call of its window whose bytes wait for memory: text::TurnQueue::hold).
// A document's end is kept, with the place in the input where it went,
// until none of its window's lines put before that place waits and its
// window is on no hold; then its calls are all handed over, and that is
// reported (the report is posted to the main thread after those calls).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/page_url.h"
#include "util/turn_queue.h"

namespace quorlin::headless {

class DocumentEnds {
 public:
  // `report(label, document)` on any thread: the gone document's calls are
  // all handed over.
  using Report = std::function<void(const std::string& label, std::uint64_t document)>;
  DocumentEnds(const text::TurnQueue& queue, Report report) : queue_(queue), report_(std::move(report)) {}

  // The dispatcher handles the line numbered `serial` (a line taken is the
  // queue's until done: text::TurnQueue::waits_before).
  void handling(std::uint64_t serial);
  // A call of `label` taken now, from `document` at `url`: the document
  // shown now (what a later end of the window keeps of it).
  void shown(const std::string& label, std::uint64_t document, const platform::PageUrl& url);
  // The gone document the call of `label` put as line `serial` was sent
  // from, with its page; nullopt when it was sent from the one shown now.
  struct Sent {
    std::uint64_t document = 0;
    platform::PageUrl url;
  };
  // The document `document` of `label` went (main thread); `next` is the
  // document shown now, none when the window was destroyed.
  void went(const std::string& label, std::uint64_t document, std::optional<Sent> next);
  std::optional<Sent> sent_from(const std::string& label, std::uint64_t serial) const;
  // Reports the ends of `label` whose calls are all handed over by now.
  void settle(const std::string& label);

 private:
  struct End {
    std::uint64_t serial = 0;  // the line handled as it went
    Sent sent;
  };
  struct Window {
    Sent shown;
    std::deque<End> ends;
    bool destroyed = false;  // forgotten once its ends are reported
  };

  const text::TurnQueue& queue_;
  Report report_;
  mutable std::mutex mu_;
  std::uint64_t serial_ = 0;  // the furthest line handled
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace quorlin::headless
