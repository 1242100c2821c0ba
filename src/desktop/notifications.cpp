// The tray title, the badge count (which this platform only logs) and
// desktop notifications.
#include <fmt/format.h>

#include "desktop/service.h"
#include "platform/log.h"
#include "platform/notification.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
}

Status set_tray_title(const platform::AppHandle& app, const std::optional<std::string>& title) {
  auto tray = app.try_state<TrayIcon>();
  if (!tray || !tray->icon) return fail("Tray icon is not available");
  // An empty title removes it, as no title does.
  std::optional<std::string> shown = title && !title->empty() ? title : std::nullopt;
  if (auto st = tray->icon->set_title(shown); !st) return fail(fmt::format("Failed to set tray title: {}", st.error()));
  return Status{};
}

Status set_badge_count(std::int32_t count) {
  platform::log::info(kTarget, "Setting badge count to: {}", count);
  return Status{};
}

Status clear_badge_count() {
  platform::log::info(kTarget, "Clearing badge count");
  return Status{};
}

Status update_badge_count() {
  platform::log::debug(kTarget, "Badge count update requested");
  return Status{};
}

Status notify_with_link(const platform::AppHandle& app, const std::string& /*notification_id*/,
                        const std::string& title, const std::optional<std::string>& body,
                        const std::optional<std::string>& icon, const std::optional<std::string>& sound) {
  // The id is accepted but not used: no link or click action is attached.
  auto notifier = app.try_state<platform::Notifier>();
  if (!notifier) return fail("Failed to show notification: the notification facility is not available");
  platform::Notification n{title, body, icon, sound};
  if (auto st = notifier->show(n); !st) return fail(fmt::format("Failed to show notification: {}", st.error()));
  return Status{};
}

}  // namespace quorlin::desktop
