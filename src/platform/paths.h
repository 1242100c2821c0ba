// The application's folders.
#pragma once

#include <filesystem>
#include <string>

namespace quorlin::platform {

struct AppDirs {
  std::filesystem::path data;        // roaming application data (the stores, the recordings)
  std::filesystem::path local_data;  // machine-local data (the web view's own data)
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path log;

  // Every folder below one root: for tests and the headless application.
  static AppDirs under_root(const std::filesystem::path& root);
  // The user's folders by the XDG base-directory rules, each joined with the
  // application identifier (the log folder below the local data folder).
  static AppDirs for_user(const std::string& identifier);
};

// The folder for temporary files: $TMPDIR when it names an absolute path
// that is a folder, else /tmp (never an exception: a stale $TMPDIR left by
// whoever started the program does not stop it).
std::filesystem::path temp_dir();

}  // namespace quorlin::platform
