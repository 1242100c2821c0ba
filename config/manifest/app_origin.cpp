/*
 * Decides whether a page address is one of the application's own, from a parsed URL or from text
 * parsed first.
 */
#include "manifest/app_origin.h"

#include "util/url.h"

namespace quorlin::manifest {

bool is_app_page(const url::Url& page) noexcept {
  if (page.has_credentials()) return false;
  const std::string_view scheme = page.scheme();
  if (scheme == kAppScheme) return page.hostname() == kAppSchemeHost;
  if (scheme == "http" || scheme == "https") {
    // A domain host only, so an IP address never counts, and port() must be empty.
    return page.host_type() == url::HostType::kDomain && page.hostname() == kAssetHost &&
           page.port().empty();
  }
  return false;
}

bool is_app_page(std::string_view page_url) {
  const auto page = url::Url::parse(page_url);
  return page && is_app_page(*page);
}

}  // namespace quorlin::manifest
