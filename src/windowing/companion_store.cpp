// "nubbo-companion.json": `enabled` and the anchor (`anchorX`, `anchorY`);
// `x` and `y` of older files are read only.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "windowing/service.h"
#include "windowing/state_store.h"

namespace quorlin::windowing {

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kFile = "nubbo-companion.json";

// Adds this store's name to the message of the shared open; the writers below take
// lock_state_store for kFile before calling it.
Result<std::shared_ptr<platform::Store>> open_companion_store(const platform::AppHandle& app) {
  auto store = open_state_store(app, kFile);
  if (!store) return fail(fmt::format("Failed to load Nubbo companion store: {}", store.error()));
  return store;
}

// NaN and infinities are stored as JSON null, not as numbers. The anchor reader then treats the
// anchor as missing, because it requires both keys to be numbers.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Accepts only whole JSON numbers that fit in int32. A missing key, 12.5, a string or 3000000000
// all give none. Unsigned values are tested first and need only the upper bound.
std::optional<std::int32_t> stored_i32(const std::optional<nlohmann::json>& v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(n);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

// Both keys are set before one save, under the store lock. If setting anchorX fails, anchorY and
// the save are skipped and that error is returned.
Status save_companion_anchor(const platform::AppHandle& app, double x, double y) {
  auto lock = lock_state_store(app, kFile);
  auto store = open_companion_store(app);
  if (!store) return fail(store.error());
  auto st = (*store)->set("anchorX", finite_or_null(x));
  if (st) st = (*store)->set("anchorY", finite_or_null(y));
  if (st) st = (*store)->save();
  if (!st) return fail(fmt::format("Failed to save Nubbo companion position: {}", st.error()));
  return Status{};
}

// Same pattern as the anchor save: set one key, then save, all under the lock.
Status save_companion_enabled(const platform::AppHandle& app, bool enabled) {
  auto lock = lock_state_store(app, kFile);
  auto store = open_companion_store(app);
  if (!store) return fail(store.error());
  auto st = (*store)->set("enabled", enabled);
  if (st) st = (*store)->save();
  if (!st) return fail(fmt::format("Failed to save Nubbo companion setting: {}", st.error()));
  return Status{};
}

// Never fails: an unopenable store is logged and gives default settings. `enabled` is true only
// for a stored boolean true, so "true" or 1 read as false. Only the older `x`/`y` keys are read,
// and no lock is taken.
Result<CompanionSettings> load_companion_settings(const platform::AppHandle& app) {
  auto store = open_companion_store(app);
  if (!store) {
    platform::log::error(kTarget, "Failed to load Nubbo companion settings: {}", store.error());
    return CompanionSettings{};
  }
  CompanionSettings s;
  auto enabled = (*store)->get("enabled");
  s.enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
  s.x = stored_i32((*store)->get("x"));
  s.y = stored_i32((*store)->get("y"));
  return s;
}

}  // namespace quorlin::windowing
