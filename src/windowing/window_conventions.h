// What every window that the application opens at run time shares: the
// standard description it is built from, the reuse-or-create steps for a
// window with a fixed label, the application menu set after a build, and the
// failure texts ("Failed to show|restore|focus|create <name>: <error>").
//
// Window operations follow the event-loop rule of platform::Window: on the
// main thread they run at once; from any other thread they are queued in
// order without waiting. Builds and queries wait for their answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::windowing {

// A window of the application's own web interface, in logical pixels.
struct StandardWindow {
  std::string label;
  std::string page;  // a route of the application's own origin
  std::string title;
  platform::LogicalSize inner_size;
  std::optional<platform::LogicalSize> min_inner_size;
  bool resizable = true;
  // None: centred on the screen.
  std::optional<platform::LogicalPosition> position;
};

// The standard description: shown when built, focused (window and web view),
// transparent window and web view, dark theme, centred unless a position is
// given, the secure-origin setting of the configured `main` entry (on
// without one), development tools exactly when the identifier is not the
// production one, no owner window, no menu (it is set after the build).
platform::WindowSpec standard_window_spec(const platform::AppHandle& app, const StandardWindow& window);

// Builds `spec`; on failure "Failed to create <name>: <error>". When
// `takes_menu`, a new instance of the application menu is then set as the
// window's own; a menu that cannot be built or set is dropped silently.
Result<platform::Window> create_window(const platform::AppHandle& app, platform::WindowSpec spec,
                                       std::string_view name, bool takes_menu);

// Shows, unminimizes and focuses an open window; the first failure ends the
// steps with "Failed to show|restore|focus <name>: <error>".
Status bring_to_front(const platform::Window& window, std::string_view name);

// Reuse-or-create for a window with a fixed label: an open window is brought
// to the front (its page, size, position and menu stay as they are);
// otherwise the standard window is built and given the application menu.
Status reuse_or_create(const platform::AppHandle& app, const StandardWindow& window, std::string_view name);

}  // namespace quorlin::windowing
