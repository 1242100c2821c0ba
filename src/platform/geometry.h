// Window geometry: logical pixels (what the application asks for) and
// physical pixels (what the screen has), converted by a scale factor.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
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

// A floating-point pixel value as a whole number of pixels: halves round away
// from zero, NaN gives 0, and values beyond the type's range give its limit.
template <class I>
inline I saturate_pixels(double v) noexcept {
  static_assert(std::is_integral_v<I>);
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (r >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

// A whole number of pixels held in I: values beyond the type's range give its
// limit. Sums of pixel values are made in 64 bits and brought back through
// this, so that a position or size at its limit stays there instead of
// wrapping.
template <class I>
constexpr I clamp_pixels(std::int64_t v) noexcept {
  static_assert(std::is_integral_v<I> && sizeof(I) <= 4);
  if (v <= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<std::int64_t>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// `p` moved by (dx, dy), and `s` grown by (dw, dh), at the limits of their types.
constexpr PhysicalPosition offset(PhysicalPosition p, std::int64_t dx, std::int64_t dy) noexcept {
  return {clamp_pixels<std::int32_t>(p.x + dx), clamp_pixels<std::int32_t>(p.y + dy)};
}
constexpr PhysicalSize grow(PhysicalSize s, std::int64_t dw, std::int64_t dh) noexcept {
  return {clamp_pixels<std::uint32_t>(s.width + dw), clamp_pixels<std::uint32_t>(s.height + dh)};
}

inline PhysicalSize to_physical(LogicalSize s, double scale) {
  return {saturate_pixels<std::uint32_t>(s.width * scale), saturate_pixels<std::uint32_t>(s.height * scale)};
}
inline LogicalSize to_logical(PhysicalSize s, double scale) {
  return {s.width / scale, s.height / scale};
}
inline PhysicalPosition to_physical(LogicalPosition p, double scale) {
  return {saturate_pixels<std::int32_t>(p.x * scale), saturate_pixels<std::int32_t>(p.y * scale)};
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
