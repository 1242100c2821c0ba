// The one check every URL passes before it leaves the application's own
// pages (an external popup window, the share sheet): only plain web links.
#pragma once

#include <string_view>

#include "util/result.h"
#include "util/url.h"

namespace quorlin::desktop {

inline constexpr std::string_view kInvalidExternalUrl = "Invalid external URL";
inline constexpr std::string_view kOnlyWebLinks = "Only HTTP(S) links may open externally";

// Parses `text` as an absolute URL (WHATWG, no base; leading and trailing
// blanks and control characters are removed by the parser) and admits it
// only when its scheme is http or https, it has a host, and it carries
// neither a user name nor a password. Answers the parsed URL, which callers
// keep using, or one of the two texts above.
Result<url::Url> validate_external_url(std::string_view text);

}  // namespace quorlin::desktop
