// Window geometry: logical pixels (what the application asks for) and
// physical pixels (what the screen has), converted by a scale factor.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

namespace quorlin::platform {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

inline PhysicalSize to_physical(LogicalSize s, double scale) {
  return {static_cast<std::uint32_t>(std::lround(s.width * scale)),
          static_cast<std::uint32_t>(std::lround(s.height * scale))};
}
inline LogicalSize to_logical(PhysicalSize s, double scale) {
  return {s.width / scale, s.height / scale};
}
inline PhysicalPosition to_physical(LogicalPosition p, double scale) {
  return {static_cast<std::int32_t>(std::lround(p.x * scale)),
          static_cast<std::int32_t>(std::lround(p.y * scale))};
}
inline LogicalPosition to_logical(PhysicalPosition p, double scale) {
  return {p.x / scale, p.y / scale};
}
inline PhysicalSize to_physical(const Size& s, double scale) {
  if (auto* l = std::get_if<LogicalSize>(&s)) return to_physical(*l, scale);
  return std::get<PhysicalSize>(s);
}
inline PhysicalPosition to_physical(const Position& p, double scale) {
  if (auto* l = std::get_if<LogicalPosition>(&p)) return to_physical(*l, scale);
  return std::get<PhysicalPosition>(p);
}

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The area not taken by panels and task bars.
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace quorlin::platform
