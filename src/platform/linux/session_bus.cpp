/*
 * Checks for a session bus without contacting one. It accepts a non-empty bus address, or a "bus"
 * entry inside a non-empty XDG_RUNTIME_DIR; an error while checking that path counts as no bus.
 */
#include "platform/linux/session_bus.h"

#include <glib.h>

#include <filesystem>
#include <system_error>

namespace quorlin::platform {

bool session_bus_set() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace quorlin::platform
