// "path": folders by name and lexical path operations.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "lib/facilities/all.h"
#include "platform/paths.h"

namespace quorlin::shell::facilities {

namespace fs = std::filesystem;

namespace {

// Takes the variable only when it is set and absolute; otherwise the path is built below the home
// folder, so XDG_CACHE_HOME="cache" gives "$HOME/.cache". Getting the home folder refuses when
// HOME is unset or relative.
fs::path env_dir(const char* var, const char* below_home) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  return base_directory(platform::AppHandle(), "Home") / below_home;
}

// A folder of ~/.config/user-dirs.dirs (XDG_DOCUMENTS_DIR="$HOME/Documents"),
// or the usual name below the home folder.
fs::path user_dir(const char* key, const char* fallback) {
  // Home is looked up first, so a missing or relative HOME refuses even when the file holds an
  // absolute folder.
  const fs::path home = base_directory(platform::AppHandle(), "Home");
  std::ifstream in(env_dir("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    // Only lines of the form KEY="…" count; the first line whose value is usable wins, and later
    // lines are looked at only when earlier ones are skipped.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // Drops the five characters of "$HOME"; relative_path drops the leading slash so "/Docs" joins
    // as home/Docs instead of replacing home.
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return value;
  }
  // Also reached when the file is missing or unreadable.
  return home / fallback;
}

// Keeps a lone "/" so the root is not emptied.
std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Trailing slashes left by lexically_normal are removed ("a/b/" gives "a/b"), and an empty result
// becomes ".".
std::string normal(const fs::path& p) {
  std::string out = without_trailing_slash(p.lexically_normal().string());
  return out.empty() ? "." : out;
}

class PathFacility final : public TableFacility {
 public:
  PathFacility() : TableFacility("path") {
    on("basename", [](const Args& a) {
      // "/a/b/" gives "b"; "/" keeps its slash, has an empty filename and is refused.
      std::string name = fs::path(without_trailing_slash(a.string("path"))).filename().string();
      if (name.empty() || name == "/") refuse("Couldn't get the basename");
      // The suffix is cut only from a longer name: "x.txt" with ".txt" gives "x", but ".txt" stays
      // whole.
      if (auto ext = a.opt_string("ext"); ext && name.size() > ext->size() && name.ends_with(*ext)) {
        name.resize(name.size() - ext->size());
      }
      return OrderedJson(name);
    });
    on("dirname", [](const Args& a) {
      fs::path p(without_trailing_slash(a.string("path")));
      // "a" has no parent and "/" is its own root, so both refuse; "/a" gives "/".
      if (!p.has_parent_path() || p == p.root_path()) refuse("Couldn't get the parent directory");
      return OrderedJson(p.parent_path().string());
    });
    on("extname", [](const Args& a) {
      fs::path p(without_trailing_slash(a.string("path")));
      std::string ext = p.extension().string();
      // A lone dot ("a.") or no extension refuses; the dot is dropped from the answer.
      if (ext.size() < 2) refuse("Couldn't get the extension of the file");
      return OrderedJson(ext.substr(1));
    });
    // Decided by the text alone, without touching the file system.
    on("is_absolute", [](const Args& a) { return OrderedJson(fs::path(a.string("path")).is_absolute()); });
    on("join", [](const Args& a) {
      fs::path out;
      // An absolute part replaces everything before it: ["a", "/b", "c"] gives "/b/c"; no parts
      // give ".".
      for (const auto& part : a.strings("paths")) out /= part;
      return OrderedJson(normal(out));
    });
    on("normalize", [](const Args& a) { return OrderedJson(normal(a.string("path"))); });
    on("resolve", [](const Args& a) {
      // Starts at the working folder; the result is normalized by text only, so links are not
      // resolved.
      fs::path out = fs::current_path();
      for (const auto& part : a.strings("paths")) out /= part;
      return OrderedJson(normal(out));
    });
    on("resolve_directory", [this](const Args& a) {
      fs::path base = base_directory(app(), a.string("directory"));
      auto below = a.opt_string("path");
      // A missing or empty path answers the base folder itself.
      if (!below || below->empty()) return path_json(base);
      fs::path rel = fs::path(*below).lexically_normal();
      // Checked after normalizing: "a/../b" becomes "b" and passes, "a/../../x" becomes "../x" and
      // is refused.
      if (rel.is_absolute() || (!rel.empty() && *rel.begin() == "..")) {
        refuse(fmt::format("path {} leaves the folder", *below));
      }
      return path_json(base / rel);
    });
    on("resolve_external_bin", [](const Args& a) {
      std::string name = a.string("path");
      // Only a bare file name is accepted, looked for next to the running executable.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        refuse(fmt::format("invalid program name: {}", name));
      }
      return path_json(base_directory(platform::AppHandle(), "Resource") / name);
    });
  }
};

}  // namespace

fs::path base_directory(const platform::AppHandle& app, std::string_view name) {
  if (name == "Home") {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') refuse("the home folder is not known");
    return home;
  }
  if (name == "Temp") return platform::temp_dir();
  if (name == "Config") return env_dir("XDG_CONFIG_HOME", ".config");
  if (name == "Data" || name == "LocalData") return env_dir("XDG_DATA_HOME", ".local/share");
  if (name == "Cache") return env_dir("XDG_CACHE_HOME", ".cache");
  if (name == "Desktop") return user_dir("XDG_DESKTOP_DIR", "Desktop");
  if (name == "Document") return user_dir("XDG_DOCUMENTS_DIR", "Documents");
  if (name == "Download") return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
  if (name == "Picture") return user_dir("XDG_PICTURES_DIR", "Pictures");
  if (name == "Audio") return user_dir("XDG_MUSIC_DIR", "Music");
  if (name == "Video") return user_dir("XDG_VIDEOS_DIR", "Videos");
  if (name == "Resource") {
    std::error_code ec;
    // On Linux this link names the running executable, so its parent is the program's folder.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) refuse("the program's folder is not known");
    return exe.parent_path();
  }
  // The App* names need an application handle; without one they fall through to the refusal below
  // like any unknown name.
  if (app) {
    const auto& dirs = app.dirs();
    if (name == "AppConfig") return dirs.config;
    if (name == "AppData") return dirs.data;
    if (name == "AppLocalData") return dirs.local_data;
    if (name == "AppCache") return dirs.cache;
    if (name == "AppLog") return dirs.log;
  }
  refuse(fmt::format("unknown base directory: {}", name));
}

std::shared_ptr<TableFacility> make_path_facility() { return std::make_shared<PathFacility>(); }

}  // namespace quorlin::shell::facilities
