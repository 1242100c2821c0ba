/*
 * Builds the shared window description and creates windows from it, optionally giving each one the
 * application menu. It also implements reuse-or-create for windows with a fixed label.
 * reuse_or_create looks up the label, then either runs bring_to_front on the open window or builds
 * a new one through standard_window_spec and create_window with the menu. Every failure becomes a
 * text that names the window.
 */
#include "windowing/window_conventions.h"

#include <fmt/format.h>

#include "desktop/app_menu.h"
#include "windowing/main_window.h"

namespace quorlin::windowing {

platform::WindowSpec standard_window_spec(const platform::AppHandle& app, const StandardWindow& window) {
  const auto& config = app_config(app);
  platform::WindowSpec spec;
  spec.label = window.label;
  spec.url = platform::WebviewUrl::app(window.page);
  spec.title = window.title;
  spec.inner_size = window.inner_size;
  spec.min_inner_size = window.min_inner_size;
  spec.position = window.position;
  // The window is centred exactly when no position is given.
  spec.center = !window.position;
  spec.visible = true;
  spec.focused = true;
  spec.webview_focused = true;
  spec.resizable = window.resizable;
  spec.maximized = false;
  spec.transparent = true;
  spec.webview_transparent = true;
  spec.theme = platform::Theme::Dark;
  spec.use_https_scheme = main_entry_secure_origin(config);
  spec.devtools = devtools_enabled(config);
  return spec;
}

Result<platform::Window> create_window(const platform::AppHandle& app, platform::WindowSpec spec,
                                       std::string_view name, bool takes_menu) {
  auto built = app.build_window(std::move(spec));
  if (!built) return fail(fmt::format("Failed to create {}: {}", name, built.error()));
  if (takes_menu) {
    // A menu that fails to build or set is dropped, and the window is still answered as created.
    if (auto menu = desktop::build_app_menu(app)) (void)built->set_menu(std::move(menu.value()));
  }
  return built;
}

Status bring_to_front(const platform::Window& window, std::string_view name) {
  // The order is show, then unminimize, then focus. The first failure stops the rest, so a window
  // that could not be shown is never focused.
  if (auto st = window.show(); !st) return fail(fmt::format("Failed to show {}: {}", name, st.error()));
  if (auto st = window.unminimize(); !st) return fail(fmt::format("Failed to restore {}: {}", name, st.error()));
  if (auto st = window.set_focus(); !st) return fail(fmt::format("Failed to focus {}: {}", name, st.error()));
  return Status{};
}

Status reuse_or_create(const platform::AppHandle& app, const StandardWindow& window, std::string_view name) {
  // An open window is never rebuilt, so a changed StandardWindow takes effect only after that
  // window is closed.
  if (auto open = app.get_window(window.label)) return bring_to_front(*open, name);
  auto built = create_window(app, standard_window_spec(app, window), name, true);
  if (!built) return fail(built.error());
  return Status{};
}

}  // namespace quorlin::windowing
