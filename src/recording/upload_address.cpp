/*
 * Reduces a caller-supplied service address to an origin. The address is parsed first, then tested
 * for being bare, then matched against one of three host rules. A failure at the parse step or the
 * admission step ends in one of two fixed messages.
 */
#include "recording/upload_address.h"

#include "manifest/service_hosts.h"
#include "util/url.h"

namespace quorlin::recording {

Result<std::string> check_upload_address(std::string_view address, bool allow_non_production) {
  auto url = url::Url::parse(address);
  if (!url) return fail(std::string(kInvalidApiAddress));
  // Bare: no user information, no query or fragment (not even empty ones),
  // no path of its own.
  bool bare = !url->has_credentials() && !url->query() && !url->fragment() &&
              (url->pathname() == "/" || url->pathname().empty());
  std::string_view scheme = url->scheme();
  std::string_view host = url->hostname();
  bool no_port = !url->port_number().has_value();
  bool admitted = false;
  // A URL without a host is never admitted, whatever its scheme.
  if (bare && url->has_host()) {
    if (host == manifest::kProductionApiHost) {
      admitted = scheme == "https" && no_port;
    } else if (allow_non_production && host == manifest::kDevelopmentApiHost) {
      admitted = scheme == "https" && no_port;
    } else if (allow_non_production && (host == "localhost" || host == "127.0.0.1")) {
      // Local hosts accept any port, so port_number is not looked at in this case.
      admitted = scheme == "http" || scheme == "https";
    }
  }
  if (!admitted) return fail(std::string(kRefusedApiAddress));
  return url->origin();
}

}  // namespace quorlin::recording
