// An HTTP status as error texts write it: "404 Not Found", or
// "599 <unknown status code>" when no reason phrase is registered.
#pragma once

#include <string>

namespace quorlin {

std::string http_status_text(int status);

}  // namespace quorlin
