#include "windowing/service.h"

#include "platform/log.h"

namespace quorlin::windowing {

void write_json(json::Writer& w, const FocusWindowConfig& c) {
  w.begin_object()
      .member("id", c.id)
      .member("path", c.path)
      .member("title", c.title)
      .member("x", c.x)
      .member("y", c.y)
      .member("width", c.width)
      .member("height", c.height)
      .end_object();
}

void write_json(json::Writer& w, const CompanionSettings& s) {
  w.begin_object().member("enabled", s.enabled).member("x", s.x).member("y", s.y).end_object();
}

Result<std::vector<FocusWindowConfig>> load_focus_windows(const platform::AppHandle&) {
  return not_available("load_focus_windows");
}

Status save_focus_windows(const platform::AppHandle&, const std::vector<FocusWindowConfig>&) {
  return not_available("save_focus_windows");
}

Status upsert_focus_window(const platform::AppHandle&, const FocusWindowConfig&) {
  return not_available("upsert_focus_window");
}

Status save_focus_window_bounds(const platform::AppHandle&, const std::string&, std::int32_t, std::int32_t,
                                std::uint32_t, std::uint32_t) {
  return not_available("save_focus_window_bounds");
}

Status update_focus_window_bounds(const platform::AppHandle&, const std::string&, std::int32_t, std::int32_t,
                                  std::uint32_t, std::uint32_t) {
  return not_available("update_focus_window_bounds");
}

Status remove_focus_window(const platform::AppHandle&, const std::string&) {
  return not_available("remove_focus_window");
}

Status save_companion_anchor(const platform::AppHandle&, double, double) {
  return not_available("save_companion_anchor");
}

Status save_companion_enabled(const platform::AppHandle&, bool) { return not_available("save_companion_enabled"); }

Result<CompanionSettings> load_companion_settings(const platform::AppHandle&) {
  return not_available("load_companion_settings");
}

Status show_nubbo_companion_window(const platform::AppHandle&) {
  return not_available("show_nubbo_companion_window");
}

Status show_nubbo_companion(const platform::AppHandle&) { return not_available("show_nubbo_companion"); }

Status hide_nubbo_companion(const platform::AppHandle&, std::optional<bool>) {
  return not_available("hide_nubbo_companion");
}

Status set_nubbo_companion_enabled(const platform::AppHandle&, bool) {
  return not_available("set_nubbo_companion_enabled");
}

Status set_nubbo_companion_geometry(const platform::AppHandle&, double, double, double, double) {
  return not_available("set_nubbo_companion_geometry");
}

void schedule_companion_restore(const platform::AppHandle& app, platform::Duration delay) {
  if (!app.runtime().sleep(delay)) return;
  platform::log::warn("app_lib", "{}", not_available("schedule_companion_restore").error);
}

Result<std::string> open_focus_window(const platform::AppHandle&, const std::string&, const std::string&) {
  return not_available("open_focus_window");
}

Result<std::uint32_t> restore_focus_windows(const platform::AppHandle&) {
  return not_available("restore_focus_windows");
}

}  // namespace quorlin::windowing
