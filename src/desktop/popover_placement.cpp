/*
 * Picks the monitor for a point by its distance from each monitor's rectangle, then clamps a
 * logical top-left corner into that monitor's work area. monitor_holding works in physical pixels;
 * keep_on_work_area first divides the work area by the monitor's scale.
 */
#include "desktop/popover_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorlin::desktop {

namespace {
// How far `v` lies outside [low, low + length); 0 inside.
double outside(double v, double low, double length) {
  if (v < low) return low - v;
  // The area's last pixel is low + length - 1, so with low 0 and length 1920, v 1920 lies 1
  // outside.
  if (v >= low + length) return v - (low + length) + 1;
  return 0;
}

double clamp_start(double start, double length, double area_start, double area_length) {
  // The upper bound is applied first and the lower last, so an oversized window starts at
  // area_start: area 0 of length 1000 and length 1200 give max(0, -200) = 0.
  return std::max(area_start, std::min(start, area_start + area_length - length));
}
}  // namespace

std::optional<platform::Monitor> monitor_holding(const std::vector<platform::Monitor>& monitors,
                                                 platform::PhysicalPosition point) {
  const platform::Monitor* best = nullptr;
  double best_distance = 0;
  for (const auto& m : monitors) {
    const double dx = outside(point.x, m.position.x, m.size.width);
    const double dy = outside(point.y, m.position.y, m.size.height);
    const double distance = std::hypot(dx, dy);
    if (!best || distance < best_distance) {
      best = &m;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

platform::LogicalPosition keep_on_work_area(platform::LogicalPosition at, platform::LogicalSize size,
                                            const platform::Monitor& monitor) {
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const double x = monitor.work_position.x / scale;
  const double y = monitor.work_position.y / scale;
  const double width = monitor.work_size.width / scale;
  const double height = monitor.work_size.height / scale;
  return {clamp_start(at.x, size.width, x, width), clamp_start(at.y, size.height, y, height)};
}

}  // namespace quorlin::desktop
