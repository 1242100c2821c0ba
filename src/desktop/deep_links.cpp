// Second launches and deep links: a later launch either hands over a link of
// the application's scheme, which becomes the current link and travels as
// deep-link://new-url, or it is a plain start, which brings the main window
// forward. Each link reaches the web interface as deep-link-auth.
#include <memory>

#include "desktop/service.h"
#include "platform/deep_link.h"
#include "platform/log.h"
#include "util/url.h"
#include "windowing/main_window.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";

// The link as far as it may be logged: up to the query or the fragment.
std::string_view loggable(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }
}  // namespace

void handle_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
  if (args.size() == 2) {
    if (auto links = app.try_state<platform::DeepLinks>()) {
      auto url = url::Url::parse(args[1]);
      if (url && links->owns_scheme(url->scheme())) {
        std::string href(url->href());
        links->replace_current({href}, [&] {
          (void)app.emit(platform::kNewUrlEvent, platform::OrderedJson::array({href}));
        });
      }
    }
  }
  if (args.size() == 1) windowing::show_main_window(app);
}

void handle_deep_link(const platform::AppHandle& app, const platform::OrderedJson& payload) {
  // A strict list of absolute URLs; anything else drops the whole event.
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : payload) {
    if (!element.is_string()) return;
    auto url = url::Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.emplace_back(url->href());
  }
  platform::log::info(kTarget, "Deep link received: {} URL(s)", urls.size());
  for (const std::string& url : urls) {
    platform::log::info(kTarget, "Processing deep link URL: {}", loggable(url));
    if (auto st = app.emit("deep-link-auth", platform::OrderedJson(url)); !st) {
      platform::log::error(kTarget, "Failed to emit deep link event: {}", st.error());
    }
    windowing::show_main_window(app);
  }
}

}  // namespace quorlin::desktop
