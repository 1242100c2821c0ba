/*
 * Turns a "sqlite:" connection string into the file a page database opens, in two stages.
 * sql_database_path works on the text alone: it bounds and checks the spelling, joins a relative
 * path to the data folder and normalises it. locate_sql_database later resolves links on disk,
 * requires the result to lie strictly below the data folder, and makes the missing parent folders.
 * It records each folder it makes so remove_made_folders can undo them if opening fails.
 */
#include "lib/facilities/sql_path.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>
#include <system_error>

#include "lib/facilities/scoped_files.h"
#include "lib/facilities/sql_guard.h"
#include "manifest/scopes.h"
#include "windowing/state_store.h"

namespace quorlin::shell::facilities {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScheme = "sqlite:";

// The path `db` spells: after the scheme and an optional "//".
std::string_view spelled_path(std::string_view db) {
  std::string_view rest = db.substr(kScheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  return rest;
}

// Whether `p` lies below `folder` (and is not the folder itself).
bool inside(const fs::path& folder, const fs::path& p) {
  // Every component of `folder` must match `p` in step, and `p` needs at least one more: with
  // folder /d, /d/a.db is inside but /d itself is not.
  auto f = folder.begin(), e = folder.end();
  auto i = p.begin();
  for (; f != e; ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == p.end() || *f != *i) return false;
  }
  return i != p.end();
}

}  // namespace

std::size_t sql_max_file_path() {
  // Computed once. For example, a file layer limit of 512 leaves 504 once "-journal" (8 bytes) is
  // taken off, and a limit of 8 or less leaves 0.
  static const std::size_t longest = [] {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(sql_vfs_name());
    const int most = vfs != nullptr ? vfs->mxPathname : 0;
    return most > static_cast<int>(kSqlFileSuffixBytes) ? static_cast<std::size_t>(most) - kSqlFileSuffixBytes : 0;
  }();
  return std::min(longest, kMaxSqlPathBytes);
}

bool sql_path_too_long(std::string_view db) {
  // A string without the scheme is never "too long" here; it is refused later as unsupported.
  return db.starts_with(kScheme) && spelled_path(db).size() > kMaxSqlPathBytes;
}

Result<std::string> sql_database_path(const fs::path& data, std::string_view db) {
  if (!db.starts_with(kScheme)) return fail(fmt::format("unsupported connection string: {}", db));
  const std::string_view rest = spelled_path(db);
  // Bounding the length first keeps every later check linear in a small input.
  if (rest.size() > kMaxSqlPathBytes) {
    return fail(
        fmt::format("database path too long: it has {} bytes, and a path may have at most {} (the system's path limit)",
                    rest.size(), kMaxSqlPathBytes));
  }
  if (rest.empty() || rest.find('\0') != std::string_view::npos || rest.find('?') != std::string_view::npos) {
    return fail(fmt::format("invalid database path: {}", db));
  }
  if (rest == kSqlMemoryPath) return std::string(kSqlMemoryPath);
  // "a.db/", "a.db/." and "a/.." name folders, as they do to the system.
  const std::string_view last = rest.substr(rest.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") {
    return fail(fmt::format("database path names a folder, not a database file: {}", db));
  }
  for (const auto part : std::views::split(rest, '/')) {
    if (part.size() > kMaxSqlNameBytes) {
      return fail(fmt::format("database path has a name longer than {} bytes, the file system's limit: {}",
                              kMaxSqlNameBytes, db));
    }
  }
  // With a NAME_MAX of 255, the file name may have at most 247 bytes, so that "-journal" still
  // fits.
  if (last.size() > kMaxSqlNameBytes - kSqlFileSuffixBytes) {
    return fail(
        fmt::format("database file name longer than {} bytes: {} (the file system allows {}, and SQLite adds "
                    "\"-journal\" to it)",
                    kMaxSqlNameBytes - kSqlFileSuffixBytes, db, kMaxSqlNameBytes));
  }
  if (data.empty() || !data.is_absolute())
    return fail("no application data folder is set, so no database can be opened");
  // An absolute spelling is kept as it is; whether it lies below `data` is decided only in
  // locate_sql_database.
  const std::string full = rest.front() == '/' ? std::string(rest) : fmt::format("{}/{}", data.string(), rest);
  auto normal = manifest::normalize_scope_path(full);
  if (!normal) return fail(fmt::format("invalid database path: {}", db));
  if (normal->size() > sql_max_file_path()) {
    return fail(
        fmt::format("database path too long: {} is {} bytes long in the data folder, and SQLite opens a path of at "
                    "most {} bytes",
                    db, normal->size(), sql_max_file_path()));
  }
  return std::move(*normal);
}

Result<fs::path> locate_sql_database(const fs::path& data, std::string_view db, const std::string& path,
                                     std::vector<fs::path>& made) {
  if (path == kSqlMemoryPath) return fs::path(path);
  std::error_code ec;
  // weakly_canonical resolves links in the existing prefix, so a link inside the data folder that
  // points out of it fails the inside check.
  const fs::path folder = fs::weakly_canonical(data, ec);
  if (ec) return fail(fmt::format("the application data folder cannot be resolved: {}", ec.message()));
  const fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return fail(fmt::format("database path cannot be resolved: {}: {}", db, ec.message()));
  if (!inside(folder, real)) return fail(fmt::format("database path is outside the application data folder: {}", db));
  if (real.parent_path() == folder && windowing::is_state_store_name(real.filename().native())) {
    return fail(fmt::format("database path names a file the application keeps its own state in: {}", db));
  }
  // A database directly in the data folder gives the relative path ".", which is cleared so no
  // folder below is made.
  ScopedPath parent{real.parent_path(), folder, real.parent_path().lexically_relative(folder)};
  if (parent.below == ".") parent.below.clear();
  // A folder that cannot be made is left to the opening to report, as
  // SQLite words it.
  make_scoped_folder(parent, true, &made);
  return real;
}

void remove_made_folders(const std::vector<fs::path>& made) {
  // Innermost first, so an inner folder is gone before its parent is tried; rmdir leaves any
  // folder that is not empty.
  for (const fs::path& folder : made | std::views::reverse) ::rmdir(folder.c_str());
}

}  // namespace quorlin::shell::facilities
