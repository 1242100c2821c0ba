// Small helpers over POSIX file descriptors, shared by the platform
// facilities that write files themselves (log, store). Internal to the
// platform layer.
#pragma once

#include <string>
#include <string_view>

namespace quorlin::platform::posix {

// The system's message for an errno value.
std::string os_error(int err);

// Writes all of `data` to `fd`, retrying interrupted and short writes;
// false on an error (errno tells which).
bool write_all(int fd, std::string_view data);

}  // namespace quorlin::platform::posix
