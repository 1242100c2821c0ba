/*
 * Decides whether a command call may reach the dispatcher. The web view's label must be one of the
 * application's, and its page must be an application page or, outside the production identifier, a
 * page of the configured development server. guard_invoke refuses others with kUntrustedWindow and
 * holds the page's memory turn while dispatching admitted calls.
 */
#include "lib/admission.h"

#include <array>

#include "lib/commands/dispatch.h"
#include "lib/facilities/page_lanes.h"
#include "manifest/app_config.h"
#include "manifest/app_origin.h"
#include "util/url.h"
#include "windowing/main_window.h"

namespace quorlin::shell {

namespace {
constexpr std::array<std::string_view, 5> kExactLabels = {"main", "about", "settings", "tray-popover",
                                                          "nubbo-companion"};
constexpr std::array<std::string_view, 4> kLabelPrefixes = {"main-", "popup-", "focus-", "workspace-"};
}  // namespace

bool is_trusted_label(std::string_view label) {
  for (auto exact : kExactLabels) {
    if (label == exact) return true;
  }
  for (auto prefix : kLabelPrefixes) {
    // substr clamps to the label's length, so a label shorter than the prefix compares unequal;
    // "main" alone matches only through the exact list.
    if (label.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool is_trusted_webview(std::string_view label, std::string_view page_url, const manifest::AppConfiguration& config) {
  if (!is_trusted_label(label)) return false;
  const auto page = url::Url::parse(page_url);
  // An address that does not parse becomes nullptr, which the other overload refuses.
  return is_trusted_webview(label, page ? &*page : nullptr, config);
}

bool is_trusted_webview(std::string_view label, const url::Url* page, const manifest::AppConfiguration& config) {
  if (!is_trusted_label(label) || page == nullptr) return false;
  // A URL carrying a user name or password is refused even on an application origin.
  if (!page->username().empty() || !page->password().empty()) return false;
  return manifest::is_app_page(*page) || is_dev_server_page(*page, config);
}

bool is_dev_server_page(const url::Url& page, const manifest::AppConfiguration& config) {
  if (!config.dev_url || manifest::is_production_identifier(config.identifier)) return false;
  const std::string origin = page.origin();
  // An opaque origin never equals another.
  return origin != "null" && origin == config.dev_url->origin();
}

bool guard_invoke(const platform::AppHandle& app, const platform::CommandCall& call) {
  const auto& config = windowing::app_config(app);
  if (!is_trusted_webview(call.webview().label, call.webview().url.parsed(), config)) {
    call.reject(std::string(kUntrustedWindow));
    // True: the call counts as handled by its rejection.
    return true;
  }
  // What the call makes the process hold is its page's.
  const platform::MemoryBudget::PageTurn turn(facilities::page_turn(call.webview()));
  return commands::dispatch_command(app, call);
}

}  // namespace quorlin::shell
