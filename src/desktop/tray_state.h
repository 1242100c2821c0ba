// Whether the tray popover is on screen: false at start, set when the popover
// is shown and cleared whenever it is hidden. Read and written atomically
// from any thread.
#pragma once

#include <atomic>

namespace quorlin::desktop {

inline std::atomic<bool> TRAY_POPOVER_VISIBLE{false};

}  // namespace quorlin::desktop
