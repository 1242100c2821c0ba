// What a window does when its page's web process ends unexpectedly (a
// crash, the system's memory limit, a kill): it loads its page again at
// once, up to kMaxReloads times within kWindow; past that it shows a plain
// message with a way to try again, so a page that ends its process every
// time it loads does not keep the window busy reloading it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace quorlin::platform::gtk {

class CrashRecovery {
 public:
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};
  using Clock = std::chrono::steady_clock;

  // A web process ended at `now`: true when the page is to be loaded again,
  // false when the message is to be shown instead.
  bool reload_after_crash(Clock::time_point now);
  // The user asked to try again: the count starts over.
  void reset() { crashes_.clear(); }

 private:
  std::deque<Clock::time_point> crashes_;
};

// The message a window shows in place of a page that kept ending its web
// process; its link loads `page` again. Plain HTML, no script.
std::string crash_message_html(std::string_view page);

}  // namespace quorlin::platform::gtk
