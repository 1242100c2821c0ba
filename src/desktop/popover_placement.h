// Where the tray popover goes on screen. The popover is asked for under a
// point; left there it may reach past the edge of the screen (an icon near
// the right edge, a panel at the bottom). This keeps it wholly on the work
// area of the monitor that holds the point, moving it as little as it must.
#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace quorlin::desktop {

// The monitor that holds `point` (physical pixels); when none does (a point
// just past the bottom edge, below a panel there), the nearest one. None
// when there are no monitors.
std::optional<platform::Monitor> monitor_holding(const std::vector<platform::Monitor>& monitors,
                                                 platform::PhysicalPosition point);

// `at`, a top-left corner in logical pixels of `monitor`, moved so that a
// window of `size` lies inside its work area. A window larger than the work
// area keeps its top-left corner on the work area's.
platform::LogicalPosition keep_on_work_area(platform::LogicalPosition at, platform::LogicalSize size,
                                            const platform::Monitor& monitor);

}  // namespace quorlin::desktop
