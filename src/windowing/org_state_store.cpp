// "org-state.json": the organisation slug last synced by the web interface.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "windowing/service.h"
#include "windowing/state_store.h"

namespace quorlin::windowing {

namespace {
constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kFile = "org-state.json";
}  // namespace

Status sync_organization_slug(const platform::AppHandle& app, const std::string& slug) {
  platform::log::debug(kTarget, "Syncing organization slug: {}", slug);
  {
    auto lock = lock_state_store(app, kFile);
    auto store = open_state_store(app, kFile);
    if (!store) return fail(fmt::format("Failed to load org state store: {}", store.error()));
    auto st = (*store)->set("current_org_slug", slug);
    if (st) st = (*store)->save();
    if (!st) return fail(fmt::format("Failed to save org state store: {}", st.error()));
  }
  (void)app.emit("org-slug-changed", slug);
  return Status{};
}

Result<std::optional<std::string>> get_synced_organization_slug(const platform::AppHandle& app) {
  auto store = open_state_store(app, kFile);
  // An unreadable store is logged and answered as no slug rather than as an error.
  if (!store) {
    platform::log::error(kTarget, "Failed to load current org slug: {}",
                         fmt::format("Failed to load org state store: {}", store.error()));
    return std::optional<std::string>();
  }
  auto value = (*store)->get("current_org_slug");
  // A non-string value reads as absent.
  if (value && value->is_string()) return std::optional<std::string>(value->get<std::string>());
  return std::optional<std::string>();
}

}  // namespace quorlin::windowing
