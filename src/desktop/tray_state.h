// Whether the tray popover is on screen: false at start, set when the popover
// is shown and cleared whenever it is hidden. Read and written atomically
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlin::desktop {

inline std::atomic<bool> TRAY_POPOVER_VISIBLE{false};
// Whether the popover has had the focus since it was last shown: only then
// does losing the focus hide it. A focus-out of the hide before a quick
// show again arrives after that show, and must not hide it.
inline std::atomic<bool> TRAY_POPOVER_FOCUSED{false};
// When the popover was last hidden because it lost the focus (the
// application clock's time since its epoch, in milliseconds; -1: not since
// the last click). A click on the tray icon takes the focus from the popover
// before it arrives, and the focus events of a show and a hide may come late:
// a click within kTrayClickAfterFocusLossMs of such a hide was the click that
// closed it, and shows nothing.
inline std::atomic<std::int64_t> TRAY_POPOVER_HIDDEN_BY_FOCUS_MS{-1};
inline constexpr std::int64_t kTrayClickAfterFocusLossMs = 400;

}  // namespace quorlin::desktop
