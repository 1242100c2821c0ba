/*
 * Words system error numbers and error codes for the recording code's messages. Codes of other
 * categories keep their own message without a number.
 */
#include "recording/os_error.h"

#include <fmt/core.h>

namespace quorlin::recording {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace quorlin::recording
