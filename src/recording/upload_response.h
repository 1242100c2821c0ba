// The one rule by which a recording upload judges the service API's replies.
#pragma once

#include <string_view>

#include "platform/http_client.h"
#include "util/result.h"

namespace quorlin::recording {

// At most this many characters of a failed reply's body go into its error.
inline constexpr std::size_t kReplyExcerptChars = 300;

// A reply with a status from 200 to 299 comes back unchanged. Any other
// fails with "{label} failed ({status}): {excerpt}": the status as code and
// reason phrase ("404 Not Found", "599 <unknown status code>"), the excerpt
// the first 300 characters of the body decoded by the charset of its
// Content-Type (a byte-order mark wins; UTF-8 when none is named or the label
// is unknown; malformed sequences become U+FFFD). A body that could not be
// read in full counts as empty.
Result<platform::HttpResponse> check_response(platform::HttpResponse reply, std::string_view label);

}  // namespace quorlin::recording
