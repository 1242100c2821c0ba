// "main-window.json": the main window's last page (`last_path`) and the page
// to return to after an update (`update_restart_path`).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "windowing/service.h"
#include "windowing/state_store.h"

namespace quorlin::windowing {

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kFile = "main-window.json";

// Adds a file-specific prefix to the store's error text; both the load and the save paths below
// share it.
Result<std::shared_ptr<platform::Store>> open_main_store(const platform::AppHandle& app) {
  auto store = open_state_store(app, kFile);
  if (!store) return fail(fmt::format("Failed to load main window store: {}", store.error()));
  return store;
}

// A value that is not a string, such as a number or null, reads as absent, the same as a missing
// key.
std::optional<std::string> string_value(const std::optional<nlohmann::json>& value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> load_main_window_path(const platform::AppHandle& app) {
  auto store = open_main_store(app);
  // A store that cannot be opened is logged and answered as no saved path, so callers see it the
  // same way as a missing key.
  if (!store) {
    platform::log::error(kTarget, "Failed to load last path: {}", store.error());
    return std::optional<std::string>();
  }
  return string_value((*store)->get("last_path"));
}

Status save_main_window_path(const platform::AppHandle& app, const std::string& path) {
  platform::log::debug(kTarget, "Saving main window path: {}", path);
  // The lock is taken before the open so that the set and the save cannot interleave with another
  // writer of this file.
  auto lock = lock_state_store(app, kFile);
  auto store = open_main_store(app);
  if (!store) return fail(store.error());
  auto st = (*store)->set("last_path", path);
  // The save runs only when the set succeeded; a failure in either step gives the same message.
  if (st) st = (*store)->save();
  if (!st) return fail(fmt::format("Failed to save main window store: {}", st.error()));
  return Status{};
}

Status write_update_restart_path(const platform::AppHandle& app, const std::string& path) {
  auto lock = lock_state_store(app, kFile);
  auto store = open_main_store(app);
  if (!store) return fail(store.error());
  auto st = (*store)->set("update_restart_path", path);
  if (st) st = (*store)->save();
  if (!st) return fail(fmt::format("Failed to save update restart path: {}", st.error()));
  return Status{};
}

Status save_update_restart_path(const platform::AppHandle& app, const std::string& path) {
  platform::log::debug(kTarget, "Saving update restart path: {}", path);
  return write_update_restart_path(app, path);
}

Result<std::optional<std::string>> take_update_restart_path(const platform::AppHandle& app) {
  // Read, removal and save are one step against a concurrent write.
  auto lock = lock_state_store(app, kFile);
  auto store = open_main_store(app);
  if (!store) return fail(store.error());
  auto value = (*store)->get("update_restart_path");
  // A missing key answers at once without a save, so nothing is written when there is nothing to
  // clear.
  if (!value) return std::optional<std::string>();
  // A present value that is not a string is still removed and answered as absent, so a malformed
  // entry is consumed once.
  auto answer = string_value(value);
  (*store)->remove("update_restart_path");
  if (auto st = (*store)->save(); !st) return fail(fmt::format("Failed to clear update restart path: {}", st.error()));
  return answer;
}

}  // namespace quorlin::windowing
