#include "desktop/service.h"

#include "platform/log.h"

namespace quorlin::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib";

void log_not_available(std::string_view operation) {
  platform::log::warn(kTarget, "{}", not_available(operation).error);
}

}  // namespace

// ---- spell check ----

const json::Record<SpellcheckBlock>& json_record(json::Tag<SpellcheckBlock>) {
  static const auto record = json::Record<SpellcheckBlock>("SpellcheckBlock")
                                 .required("id", &SpellcheckBlock::id)
                                 .required("text", &SpellcheckBlock::text);
  return record;
}

void write_json(json::Writer& w, const SpellcheckIssue& issue) {
  w.begin_object()
      .member("blockId", issue.block_id)
      .member("start", issue.start)
      .member("length", issue.length)
      .member("word", issue.word)
      .key("suggestions")
      .begin_array();
  for (const std::string& s : issue.suggestions) w.value(s);
  w.end_array().end_object();
}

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

// ---- share sheet and attachments ----

Status show_share_sheet(const platform::Window&, const std::string&, double, double, double, double) {
  return not_available("show_share_sheet");
}

Result<std::vector<std::filesystem::path>> pick_attachment_files(const platform::AppHandle&,
                                                                 const platform::WebviewInfo&) {
  return not_available("pick_attachment_files");
}

// ---- quick capture, deep links, second launch ----

void register_quick_capture_shortcut(const platform::AppHandle&) {
  // Adding the global-shortcut facility is the first step; this build has
  // no such facility yet, so quick capture stays off.
  platform::log::warn(kTarget, "Global shortcut plugin unavailable, quick capture disabled: {}",
                      "the global-shortcut facility is not available yet");
}

void handle_deep_link(const platform::AppHandle&, const platform::OrderedJson&) {
  log_not_available("handle_deep_link");
}

void handle_second_instance(const platform::AppHandle&, const std::vector<std::string>&, const std::string&) {
  log_not_available("handle_second_instance");
}

}  // namespace quorlin::desktop
