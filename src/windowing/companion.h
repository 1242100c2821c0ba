// The desktop companion: its window "nubbo-companion", placed by an anchor
// (the middle of its bottom edge, physical pixels) remembered in
// "nubbo-companion.json".
#pragma once

#include <string>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::windowing {

inline constexpr const char* kCompanionLabel = "nubbo-companion";

// A place 16 physical pixels left of or above a monitor still counts as on
// it; with no readable monitor every place does.
bool is_position_on_screen(const platform::AppHandle& app, double x, double y);

// Near the bottom-right corner of the primary monitor, logical pixels;
// (900, 560) without one.
platform::LogicalPosition default_companion_position(const platform::AppHandle& app);

// A float for the companion's log lines: the shortest text that reads back
// to the same value, in fixed notation ("106", "1.25", "1734.5").
std::string format_float(double value);

}  // namespace quorlin::windowing
