// Focus windows ("focus-{}"): one internal page in a window of its own,
// remembered in "focus-windows.json" and recreated by restore_focus_windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorlin::windowing {

extern std::atomic<std::uint32_t> FOCUS_WINDOW_COUNTER;

// The labels of the focus windows that restore_focus_windows recreated in
// the last 2 seconds; their moves and resizes are not saved. The lock is
// held for one add, removal or test only.
class RestoringFocusWindows {
 public:
  void add(const std::string& label);
  void remove(const std::string& label);
  bool contains(const std::string& label) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> labels_;
};
extern RestoringFocusWindows RESTORING_FOCUS_WINDOWS;

// The number n of a label "focus-n": an optional "+" and decimal digits of
// at most 4294967295; none for anything else.
std::optional<std::uint32_t> focus_label_number(std::string_view label);

// Labels that a stored focus window may not take: the fixed labels and the
// prefixes of the other kinds of window.
bool is_reserved_window_label(std::string_view label);

}  // namespace quorlin::windowing
