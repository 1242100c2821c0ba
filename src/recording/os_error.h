// How the recording code words a system error in its messages: the system's
// text, then " (os error N)", e.g. "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace quorlin::recording {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace quorlin::recording
