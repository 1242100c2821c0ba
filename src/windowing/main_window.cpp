/*
 * Builds and presents the application's main windows from the built-in configuration, which is
 * held as managed state of the application. create_main_window copies the configured "main" entry
 * into a window spec field by field. open_new_window builds further windows with fixed sizes and
 * labels drawn from MAIN_WINDOW_COUNTER. show_main_window brings "main" on screen, and
 * schedule_main_window_focus does so from another thread by posting to the event loop after a
 * delay. app_config, main_entry_secure_origin and devtools_enabled are shared with the other
 * window builders.
 */
#include "windowing/main_window.h"

#include <stdexcept>

#include <fmt/format.h>

#include "manifest/app_config.h"
#include "platform/log.h"

namespace quorlin::windowing {

// fetch_add answers the value before the increment, so labels run main-0, main-1 and so on; this
// file only ever increments it.
std::atomic<std::uint32_t> MAIN_WINDOW_COUNTER{0};

namespace {
constexpr std::string_view kTarget = "app_lib";
}  // namespace

const manifest::AppConfiguration& app_config(const platform::AppHandle& app) {
  auto config = app.try_state<manifest::AppConfiguration>();
  // Throws rather than answering a Result, so every caller needs the configuration registered as
  // state before any window is built.
  if (!config) throw std::logic_error("the built-in configuration is not managed state");
  return *config;
}

bool main_entry_secure_origin(const manifest::AppConfiguration& config) {
  const manifest::WindowConfig* entry = config.find_window("main");
  return entry == nullptr || entry->useHttpsScheme;
}

bool devtools_enabled(const manifest::AppConfiguration& config) {
  return !manifest::is_production_identifier(config.identifier);
}

namespace {
// A configured url such as "index.html" becomes "/index.html", "/tasks" stays as it is, and an
// empty url becomes "/".
std::string with_leading_slash(std::string page) {
  if (page.empty() || page.front() != '/') page.insert(page.begin(), '/');
  return page;
}
}  // namespace

Result<platform::Window> create_main_window(const platform::AppHandle& app) {
  const auto& config = app_config(app);
  const manifest::WindowConfig* entry = config.find_window("main");
  if (entry == nullptr) return fail("window not found");
  platform::WindowSpec spec;
  spec.label = entry->label;
  spec.url = platform::WebviewUrl::app(with_leading_slash(entry->url));
  spec.title = entry->title;
  spec.inner_size = platform::LogicalSize{entry->width, entry->height};
  // The minimum size and the position are set only when both of their values are present; a lone
  // minWidth or x is ignored.
  if (entry->minWidth && entry->minHeight) spec.min_inner_size = platform::LogicalSize{*entry->minWidth, *entry->minHeight};
  if (entry->x && entry->y) spec.position = platform::LogicalPosition{*entry->x, *entry->y};
  spec.center = entry->center;
  spec.visible = entry->visible;
  spec.focused = entry->focus;
  spec.resizable = entry->resizable;
  spec.maximizable = entry->maximizable;
  spec.maximized = entry->maximized;
  spec.decorations = entry->decorations;
  spec.shadow = entry->shadow;
  spec.transparent = entry->transparent;
  spec.webview_transparent = entry->transparent;
  spec.always_on_top = entry->alwaysOnTop;
  spec.skip_taskbar = entry->skipTaskbar;
  spec.use_https_scheme = entry->useHttpsScheme;
  // An entry without devtools means off here, whereas open_new_window derives the setting from the
  // identifier.
  spec.devtools = entry->devtools.value_or(false);
  spec.theme = platform::Theme::Dark;
  return app.build_window(std::move(spec));
}

void show_main_window(const platform::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  // The visibility event is sent only when show succeeds; unminimize and focus are still
  // attempted, and their failures are dropped.
  if (window->show()) (void)app.emit_to("main", "desktop:presentation-visibility", true);
  (void)window->unminimize();
  (void)window->set_focus();
}

void schedule_main_window_focus(const platform::AppHandle& app, platform::Duration delay) {
  // The sleep blocks the calling thread; when it fails, the focus is skipped without any log.
  if (!app.runtime().sleep(delay)) return;
  // The handle is copied into the closure so that the posted task does not depend on this call's
  // reference.
  platform::AppHandle copy = app;
  if (!app.loop().post([copy] { show_main_window(copy); })) {
    platform::log::warn(kTarget, "Failed to schedule main window focus: {}", platform::kEventLoopClosed);
  }
}

Result<std::string> open_new_window(const platform::AppHandle& app) {
  platform::log::info(kTarget, "Opening new main window");
  const std::uint32_t n = MAIN_WINDOW_COUNTER.fetch_add(1);
  std::string label = fmt::format("main-{}", n);
  const auto& config = app_config(app);
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = platform::WebviewUrl::app("/");
  spec.title = config.product_name;
  spec.inner_size = platform::LogicalSize{1400, 900};
  spec.min_inner_size = platform::LogicalSize{1024, 768};
  spec.use_https_scheme = main_entry_secure_origin(config);
  spec.devtools = devtools_enabled(config);
  spec.resizable = true;
  spec.transparent = true;
  spec.webview_transparent = true;
  spec.focused = true;
  spec.theme = platform::Theme::Dark;
  spec.center = true;
  auto built = app.build_window(std::move(spec));
  if (!built) return fail(fmt::format("Failed to create new window: {}", built.error()));
  platform::log::info(kTarget, "New window '{}' created successfully", label);
  return label;
}

}  // namespace quorlin::windowing
