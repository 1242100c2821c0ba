// What keeps a page's SQL inside its own database file and within bounds:
// the connection settings every database is opened with, and the authorizer
// that refuses attaching other files, PRAGMAs beyond a short list of
// harmless ones, and the FTS3 tokenizer function.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>

#include "util/result.h"

namespace quorlin::shell::facilities {

// The longest string or blob (and table row) a database holds or a query
// makes: SQLITE_LIMIT_LENGTH.
inline constexpr int kMaxSqlValueBytes = 16 * 1024 * 1024;

// Per connection: what the authorizer needs to know and what it refused.
struct SqlGuard {
  // Set while a VACUUM statement runs: SQLite attaches a private temporary
  // database ("") for it, which is the one attachment ever admitted.
  bool vacuum_running = false;
  // Why the authorizer last refused something, for the error text.
  std::string refusal;
  // Set when the connection is closing: the progress handler then
  // interrupts whatever statement runs.
  std::atomic<bool> interrupt{false};
};

// Applies the settings that every connection is opened with (defensive
// mode; no FTS3 tokenizer changes, extension loading or trusted schema; no
// attached databases; a value length cap; WAL with synchronous=FULL) and
// installs the authorizer and the progress handler on `guard`, which must
// outlive the connection.
Status harden_connection(sqlite3* db, SqlGuard& guard);

// Whether the statement text starts with the keyword VACUUM (after blanks
// and comments).
bool is_vacuum_statement(const char* sql);

}  // namespace quorlin::shell::facilities
