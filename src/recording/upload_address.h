// The service address of a recording upload: only the service's own API is
// admitted, and only in a development build (an application identifier other
// than the production one) also its development API and the local machine.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlin::recording {

inline constexpr std::string_view kInvalidApiAddress = "Invalid API address";
inline constexpr std::string_view kRefusedApiAddress = "Recordings can only upload to the Quorlin API";

// Parses `address` as an absolute WHATWG URL and admits it when it is bare
// (no user information, query, fragment or path beyond "/") and
//  * its host is the production API host, by https, without a port; or, with
//    `allow_non_production`,
//  * its host is the development API host, by https, without a port; or
//  * its host is "localhost" or "127.0.0.1", by http or https, any port.
// Answers the URL's origin ("https://host", "http://localhost:3000"), or
// "Invalid API address" / "Recordings can only upload to the Quorlin API".
Result<std::string> check_upload_address(std::string_view address, bool allow_non_production);

}  // namespace quorlin::recording
