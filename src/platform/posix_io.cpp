#include "platform/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorlin::platform::posix {

std::string os_error(int err) { return std::system_category().message(err); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quorlin::platform::posix
