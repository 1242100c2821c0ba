/*
 * Computes the application's folders, either under one given root or from the XDG variables, and
 * picks the folder for temporary files.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace quorlin::platform {

AppDirs AppDirs::under_root(const std::filesystem::path& root) {
  return AppDirs{root / "data", root / "local-data", root / "config", root / "cache", root / "logs"};
}

namespace {
std::filesystem::path xdg(const char* var, const char* fallback_below_home) {
  // Only an absolute value counts. A relative or empty one falls back to HOME, and an unset or
  // empty HOME falls back to /tmp: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share.
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home != nullptr && *home != '\0') ? home : "/tmp";
  return base / fallback_below_home;
}
}  // namespace

AppDirs AppDirs::for_user(const std::string& identifier) {
  auto data = xdg("XDG_DATA_HOME", ".local/share") / identifier;
  auto config = xdg("XDG_CONFIG_HOME", ".config") / identifier;
  auto cache = xdg("XDG_CACHE_HOME", ".cache") / identifier;
  // Linux keeps no separate roaming folder: local data shares the data folder.
  return AppDirs{data, data, config, cache, data / "logs"};
}

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  std::error_code ec;
  // The error_code overload of is_directory does not throw, so a missing or unreadable $TMPDIR
  // just falls back to /tmp.
  if (dir != nullptr && dir[0] == '/' && std::filesystem::is_directory(dir, ec)) return dir;
  return "/tmp";
}

}  // namespace quorlin::platform
