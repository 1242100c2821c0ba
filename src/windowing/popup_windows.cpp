/*
 * Opens popup windows of two kinds: internal ones showing a page of the application's own
 * interface, and external ones showing an http(s) page. Internal popups go through
 * build_popup_url, internal_popup_size and the standard window spec, and they take the application
 * menu. External popups get a spec built here, no menu, and a navigation filter that admits only
 * http and https. Both kinds draw from the one POPUP_WINDOW_COUNTER, so popup-0 may be followed by
 * external-popup-1. Sign-in windows are refused outright.
 */
#include "windowing/popup_windows.h"

#include <fmt/format.h>

#include "desktop/external_url.h"
#include "manifest/app_config.h"
#include "platform/log.h"
#include "util/text.h"
#include "util/url.h"
#include "windowing/internal_path.h"
#include "windowing/main_window.h"
#include "windowing/service.h"
#include "windowing/window_conventions.h"

namespace quorlin::windowing {

std::atomic<std::uint32_t> POPUP_WINDOW_COUNTER{0};

namespace {
constexpr std::string_view kTarget = "app_lib";
}

Status create_internal_popup_window(const platform::AppHandle& app, std::string_view path,
                                    const std::optional<std::string>& title) {
  // Path validation happens inside build_popup_url; a rejected path fails before the counter
  // advances.
  auto popup_url = build_popup_url(path);
  if (!popup_url) return fail(popup_url.error());
  // The number is taken before the build, so a failed build still consumes it.
  const std::string label = fmt::format("popup-{}", POPUP_WINDOW_COUNTER.fetch_add(1));
  StandardWindow w;
  w.label = label;
  w.page = *popup_url;
  w.title = title ? *title : app_config(app).product_name;
  // The size follows the built URL: "/tasks/42" gives 1120 by 900, and "/inbox" gives 800 by 900.
  w.inner_size = internal_popup_size(*popup_url);
  w.min_inner_size = platform::LogicalSize{500, 600};
  auto built = create_window(app, standard_window_spec(app, w), "internal popup window", true);
  if (!built) return fail(built.error());
  platform::log::info(kTarget, "Internal popup window '{}' created successfully", label);
  return Status{};
}

Status open_internal_window(const platform::AppHandle& app, const std::string& path,
                            const std::optional<std::string>& title) {
  return create_internal_popup_window(app, path, title);
}

Status open_oauth_window(const platform::AppHandle&, const std::string&, const std::string&) {
  // Always fails, whatever the arguments.
  return fail("In-app sign-in windows are only available in development");
}

std::string external_popup_title(std::string_view host, const std::optional<std::string>& title) {
  if (!title) return std::string(host);
  const std::string_view trimmed = text::trim_unicode_whitespace(*title);
  // Host "example.com" with title " Docs " gives "Docs — example.com"; a title of "   " or
  // "example.com" gives just "example.com".
  if (trimmed.empty() || trimmed == host) return std::string(host);
  return fmt::format("{} \u2014 {}", trimmed, host);
}

bool external_navigation_allowed(const std::string& target) {
  auto parsed = url::Url::parse(target);
  // Text that does not parse is refused, as is any other scheme, such as file.
  return parsed && (parsed->scheme() == "https" || parsed->scheme() == "http");
}

Status open_popup_window(const platform::AppHandle& app, const std::string& url,
                         const std::optional<std::string>& title) {
  auto admitted = desktop::validate_external_url(url);
  if (!admitted) return fail(admitted.error());
  const std::string label = fmt::format("external-popup-{}", POPUP_WINDOW_COUNTER.fetch_add(1));
  platform::WindowSpec spec;
  spec.label = label;
  // The window loads the href of the validated URL, not the raw text passed in.
  spec.url = platform::WebviewUrl::external(std::string(admitted->href()));
  spec.title = external_popup_title(admitted->hostname(), title);
  spec.inner_size = platform::LogicalSize{800, 900};
  spec.min_inner_size = platform::LogicalSize{500, 600};
  spec.center = true;
  spec.resizable = true;
  spec.focused = true;
  spec.webview_focused = true;
  spec.devtools = devtools_enabled(app_config(app));
  // Later navigations are checked by the same http/https rule that is applied here.
  spec.navigation_filter = external_navigation_allowed;
  auto built = create_window(app, std::move(spec), "popup window", false);
  if (!built) return fail(built.error());
  platform::log::info(kTarget, "Popup window '{}' created successfully", label);
  return Status{};
}

}  // namespace quorlin::windowing
