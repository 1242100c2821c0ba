// Where a page database lives. A connection string is "sqlite:" and a path
// (after an optional "//"): relative to the application data folder, or
// absolute inside it; "sqlite::memory:" is a private in-memory database, as
// SQLite gives each connection that opens ":memory:".
//
// The text is checked before anything else is done with it, and costs what
// a path costs: a spelling longer than the system's path limit is refused
// without being looked at further; a path SQLite could not open (too long
// for its file layer, or a name too long for the file system once SQLite
// adds "-journal" to it) is refused as such before any folder is made. The
// checks that need the disk (links resolved, the folder left or not, the
// folders made) run on the connection's thread.
#pragma once

#include <climits>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorlin::shell::facilities {

// The longest path a connection string may spell (after "sqlite:" and an
// optional "//"): the system's path limit (PATH_MAX, with its terminating
// NUL).
inline constexpr std::size_t kMaxSqlPathBytes = PATH_MAX - 1;
// The longest name of a folder in that path (NAME_MAX); the database file's
// own name leaves room for the longest suffix SQLite gives the files beside
// it ("-journal").
inline constexpr std::size_t kMaxSqlNameBytes = NAME_MAX;
inline constexpr std::size_t kSqlFileSuffixBytes = sizeof("-journal") - 1;

// The longest path of a database file SQLite opens: its file layer's path
// limit less kSqlFileSuffixBytes (504 bytes on Linux).
std::size_t sql_max_file_path();

// The path of an in-memory database (sqlite::memory:).
inline constexpr std::string_view kSqlMemoryPath = ":memory:";

// The database `db` names, from its text alone (no disk): the absolute path
// below `data` (the application data folder) with "." and ".." taken out
// lexically, so that its spellings are one database; kSqlMemoryPath for
// ":memory:". Linear in the length of `db`, which is bounded first. Refused
// (the error text a page receives): not a "sqlite:" string; a spelled path
// longer than kMaxSqlPathBytes; an empty path, or one holding NUL or '?'; a
// path whose last part names a folder (ends in "/", "." or ".."); a folder
// name longer than kMaxSqlNameBytes, a file name longer than that less
// kSqlFileSuffixBytes; a path longer than sql_max_file_path() once
// normalised below `data`.
Result<std::string> sql_database_path(const std::filesystem::path& data, std::string_view db);

// Whether `db` spells a path too long to be looked at (sql_database_path's
// first refusal): its text is then never echoed in an answer.
bool sql_path_too_long(std::string_view db);

// On the connection's thread: the file to open for `path` (from
// sql_database_path of `db`), its links resolved, refused unless it lies
// below `data` and is no file the application keeps there itself (a
// window-state store file); its missing folders made, each one made added to
// `made`. kSqlMemoryPath as it is.
Result<std::filesystem::path> locate_sql_database(const std::filesystem::path& data, std::string_view db,
                                                  const std::string& path, std::vector<std::filesystem::path>& made);

// After a file located could not be opened: removes the folders locating it
// made (innermost first), those still empty.
void remove_made_folders(const std::vector<std::filesystem::path>& made);

}  // namespace quorlin::shell::facilities
