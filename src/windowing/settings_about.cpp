// The Settings and About windows: at most one of each, reused while open.
#include "windowing/service.h"
#include "windowing/window_conventions.h"

namespace quorlin::windowing {

// The fixed label makes a second open bring the existing window forward instead of creating
// another; the page already carries popup=true.
Status open_settings_window(const platform::AppHandle& app) {
  StandardWindow w;
  w.label = "settings";
  w.page = "/desktop-settings?popup=true";
  w.title = "Quorlin Settings";
  w.inner_size = {940, 720};
  w.min_inner_size = platform::LogicalSize{760, 600};
  return reuse_or_create(app, w, "Settings");
}

Status open_about_window(const platform::AppHandle& app) {
  StandardWindow w;
  w.label = "about";
  w.page = "/about-quorlin?popup=true";
  w.title = "About Quorlin";
  w.inner_size = {560, 680};
  w.min_inner_size = platform::LogicalSize{560, 680};
  // About has a fixed size: its minimum equals its inner size, and resizing is off.
  w.resizable = false;
  return reuse_or_create(app, w, "About Quorlin");
}

}  // namespace quorlin::windowing
