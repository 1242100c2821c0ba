/*
 * Parses text as a URL and admits only http or https links that have a non-empty host name and no
 * user name or password.
 */
#include "desktop/external_url.h"

#include <string>

namespace quorlin::desktop {

Result<url::Url> validate_external_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(std::string(kInvalidExternalUrl));
  const std::string_view scheme = parsed->scheme();
  const bool web = scheme == "http" || scheme == "https";
  const bool host = parsed->has_host() && !parsed->hostname().empty();
  if (!web || !host || !parsed->username().empty() || !parsed->password().empty()) {
    return fail(std::string(kOnlyWebLinks));
  }
  return std::move(*parsed);
}

}  // namespace quorlin::desktop
