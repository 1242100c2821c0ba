// Whether the tray popover is on screen: false at start, set when the popover
// is shown and cleared whenever it is hidden. Read and written atomically
// from any thread.
#pragma once

#include <atomic>

namespace quorlin::desktop {

inline std::atomic<bool> TRAY_POPOVER_VISIBLE{false};
// Whether the popover has had the focus since it was last shown: only then
// does losing the focus hide it. A focus-out of the hide before a quick
// show again arrives after that show, and must not hide it.
inline std::atomic<bool> TRAY_POPOVER_FOCUSED{false};

}  // namespace quorlin::desktop
