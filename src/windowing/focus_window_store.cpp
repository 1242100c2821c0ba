/*
 * Keeps the remembered focus windows as one JSON list under `windows` in a state store, read
 * through the strict FocusWindowConfig record. Each public entry holds the store lock for kFile
 * while it works, directly or through remove_locked. load_locked and save_locked expect that lock
 * to be held already. Each change reads the whole list, edits it in memory and saves the whole
 * list back. A list that fails the record reads as empty, and before the next save overwrites it,
 * it is written to a separate file beside the store.
 */
#include "windowing/focus_window_store.h"


#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"
#include "windowing/state_store.h"

namespace quorlin::windowing {

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kFile = "focus-windows.json";

// Absent optionals are written as null rather than left out; the record reads null and missing
// alike as absent.
nlohmann::json to_store_json(const FocusWindowConfig& c) {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"id", c.id},       {"path", c.path}, {"title", c.title},     {"x", opt(c.x)},
                        {"y", opt(c.y)},     {"width", opt(c.width)}, {"height", opt(c.height)}};
}

Result<std::shared_ptr<platform::Store>> open_focus_store(const platform::AppHandle& app) {
  auto store = open_state_store(app, kFile);
  if (!store) return fail(fmt::format("Failed to load focus windows store: {}", store.error()));
  return store;
}

// The records under `windows`; none when the value is missing or unreadable.
std::optional<std::vector<FocusWindowConfig>> read_windows(const nlohmann::json& value) {
  // One record that fails the strict read makes the whole list unreadable, not just that entry.
  auto list = json::read<std::vector<FocusWindowConfig>>(value);
  if (!list) return std::nullopt;
  return std::move(list.value());
}

// A failed open, a missing key and an unreadable list all give an empty list. A following save
// then replaces it, after copy_aside_unreadable has run.
std::vector<FocusWindowConfig> load_locked(const platform::AppHandle& app) {
  auto store = open_focus_store(app);
  if (!store) {
    platform::log::error(kTarget, "Failed to load focus windows: {}", store.error());
    return {};
  }
  auto value = (*store)->get("windows");
  if (!value) return {};
  return read_windows(*value).value_or(std::vector<FocusWindowConfig>{});
}

// Before a write replaces a stored list that cannot be read, that list is
// copied to a file of its own beside the store, so the remembered windows
// are not lost without a trace.
void copy_aside_unreadable(const platform::AppHandle& app, const platform::Store& store) {
  // Nothing is copied when the key is missing or the list reads correctly.
  auto value = store.get("windows");
  if (!value || read_windows(*value)) return;
  // Invalid UTF-8 in stored strings is replaced during the dump instead of raising an error.
  const std::string text = nlohmann::json{{"windows", *value}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The copy's name is the store path plus ".unreadable-" and a compact UTC stamp; clashes get
  // "-1", "-2" and so on.
  const std::string base =
      store.path().string() + ".unreadable-" + platform::compact_utc_stamp(app.clock().wall_now());
  // Up to 1000 names are tried. EEXIST on open moves on to the next number, and any other failure
  // gives up with a warning. If all 1000 names exist, the loop ends without a copy or a log line.
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? base : fmt::format("{}-{}", base, n);
    auto written = platform::write_new_file(target, text);
    if (!written && written.error().step == platform::posix::FileStep::Open && written.error().err == EEXIST) continue;
    if (!written && written.error().step == platform::posix::FileStep::Open) {
      platform::log::warn(kTarget, "Could not keep the unreadable focus window list: {}", written.error().text());
      return;
    }
    if (!written) {
      platform::log::warn(kTarget, "Could not keep the unreadable focus window list in {}", target);
      return;
    }
    platform::log::warn(kTarget, "The stored focus window list could not be read; kept a copy in {}", target);
    return;
  }
}

// Any unreadable stored list is copied aside first, then the key is replaced by the given list in
// full.
Status save_locked(const platform::AppHandle& app, const std::vector<FocusWindowConfig>& windows) {
  auto store = open_focus_store(app);
  if (!store) return fail(store.error());
  copy_aside_unreadable(app, **store);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : windows) list.push_back(to_store_json(w));
  auto st = (*store)->set("windows", std::move(list));
  if (st) st = (*store)->save();
  if (!st) return fail(fmt::format("Failed to save focus windows store: {}", st.error()));
  return Status{};
}

// Takes the lock itself, drops every record with this id, and saves even when none matched.
Status remove_locked(const platform::AppHandle& app, const std::string& window_id) {
  auto lock = lock_state_store(app, kFile);
  auto list = load_locked(app);
  std::erase_if(list, [&](const FocusWindowConfig& c) { return c.id == window_id; });
  return save_locked(app, list);
}

}  // namespace

// Built once on first use by a function-local static, so every call returns the same record.
const json::Record<FocusWindowConfig>& json_record(json::Tag<FocusWindowConfig>) {
  static const auto record = json::Record<FocusWindowConfig>("FocusWindowConfig")
                                 .required("id", &FocusWindowConfig::id)
                                 .required("path", &FocusWindowConfig::path)
                                 .required("title", &FocusWindowConfig::title)
                                 .optional("x", &FocusWindowConfig::x)
                                 .optional("y", &FocusWindowConfig::y)
                                 .optional("width", &FocusWindowConfig::width)
                                 .optional("height", &FocusWindowConfig::height);
  return record;
}

// Never returns an error: failures are logged and read as an empty list.
Result<std::vector<FocusWindowConfig>> load_focus_windows(const platform::AppHandle& app) {
  auto lock = lock_state_store(app, kFile);
  return load_locked(app);
}

Status save_focus_windows(const platform::AppHandle& app, const std::vector<FocusWindowConfig>& windows) {
  auto lock = lock_state_store(app, kFile);
  return save_locked(app, windows);
}

// Matches by path, not id. An existing record takes the new id and title, but its geometry is
// replaced field by field only where the config has a value. A config without a position therefore
// keeps the stored one.
Status upsert_focus_window(const platform::AppHandle& app, const FocusWindowConfig& config) {
  auto lock = lock_state_store(app, kFile);
  auto list = load_locked(app);
  auto it = std::find_if(list.begin(), list.end(), [&](const FocusWindowConfig& c) { return c.path == config.path; });
  if (it == list.end()) {
    list.push_back(config);
  } else {
    it->id = config.id;
    it->title = config.title;
    if (config.x) it->x = config.x;
    if (config.y) it->y = config.y;
    if (config.width) it->width = config.width;
    if (config.height) it->height = config.height;
  }
  return save_locked(app, list);
}

// An unknown id returns success without saving; otherwise all four bounds are overwritten.
Status save_focus_window_bounds(const platform::AppHandle& app, const std::string& window_id, std::int32_t x,
                                std::int32_t y, std::uint32_t width, std::uint32_t height) {
  auto lock = lock_state_store(app, kFile);
  auto list = load_locked(app);
  auto it = std::find_if(list.begin(), list.end(), [&](const FocusWindowConfig& c) { return c.id == window_id; });
  if (it == list.end()) return Status{};
  it->x = x;
  it->y = y;
  it->width = width;
  it->height = height;
  return save_locked(app, list);
}

// Same effect as save_focus_window_bounds.
Status update_focus_window_bounds(const platform::AppHandle& app, const std::string& window_id, std::int32_t x,
                                  std::int32_t y, std::uint32_t width, std::uint32_t height) {
  return save_focus_window_bounds(app, window_id, x, y, width, height);
}

// Same removal as remove_focus_window_records, plus a log line.
Status remove_focus_window(const platform::AppHandle& app, const std::string& window_id) {
  platform::log::info(kTarget, "Removing focus window from store: {}", window_id);
  return remove_locked(app, window_id);
}

Status remove_focus_window_records(const platform::AppHandle& app, const std::string& window_id) {
  return remove_locked(app, window_id);
}

}  // namespace quorlin::windowing
