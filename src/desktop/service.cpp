#include "desktop/service.h"

#include "platform/log.h"

namespace quorlin::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib";

void log_not_available(std::string_view operation) {
  platform::log::warn(kTarget, "{}", not_available(operation).error);
}

}  // namespace

// ---- tray and popover ----

Result<std::shared_ptr<TrayIcon>> create_tray_icon(const platform::AppHandle&) {
  return not_available("create_tray_icon");
}

Status set_tray_title(const platform::AppHandle&, const std::optional<std::string>&) {
  return not_available("set_tray_title");
}

Status show_tray_popover(const platform::AppHandle&, double, double) { return not_available("show_tray_popover"); }

Status show_tray_popover_command(const platform::AppHandle& app) { return show_tray_popover(app, 500, 30); }

Status hide_tray_popover_command(const platform::AppHandle&) { return not_available("hide_tray_popover_command"); }

// ---- badge and notifications ----

Status set_badge_count(std::int32_t) { return not_available("set_badge_count"); }

Status clear_badge_count() { return not_available("clear_badge_count"); }

Status update_badge_count() { return not_available("update_badge_count"); }

Status notify_with_link(const platform::AppHandle&, const std::string&, const std::string&,
                        const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&) {
  return not_available("notify_with_link");
}

// ---- menu ----

void handle_menu_event(const platform::AppHandle&, const platform::MenuEvent&) {
  log_not_available("handle_menu_event");
}

Status open_windows_app_menu(const platform::Window&, double, double) {
  return not_available("open_windows_app_menu");
}

Status set_windows_menu_bar_visible(const platform::Window&, bool) {
  return not_available("set_windows_menu_bar_visible");
}

}  // namespace quorlin::desktop
