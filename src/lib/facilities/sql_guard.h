// What keeps a page's SQL inside its own database file and within bounds:
// the connection settings every database is opened with, the authorizer
// (which SQLite consults for the statements a page writes and for the
// bodies of its triggers and views alike) and the interruptible lock wait.
//
// A page may do what SQLite does wherever it stays inside its file. The
// authorizer refuses attaching other files, the FTS3 tokenizer function, and
// the PRAGMAs that reach outside the file, change the whole process, switch
// off a guard or give up crash safety; PRAGMAs that make the connection hold
// more memory or wait longer are admitted within a cap.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/memory_budget.h"
#include "util/result.h"

namespace quorlin::shell::facilities {

// The longest string or blob (and table row) a database holds or a query
// makes: SQLITE_LIMIT_LENGTH.
inline constexpr int kMaxSqlValueBytes = 16 * 1024 * 1024;
// The longest a statement waits for a lock another connection holds
// (PRAGMA busy_timeout beyond it is refused), and the wait a connection
// starts with.
inline constexpr std::int64_t kMaxSqlBusyTimeoutMs = 60'000;
inline constexpr int kSqlBusyTimeoutMs = 5'000;
// The most of a database file a connection maps into memory (PRAGMA
// mmap_size beyond it is refused).
inline constexpr std::int64_t kMaxSqlMmapBytes = 256 * 1024 * 1024;
// The most a connection's page cache may hold for one schema; a larger
// PRAGMA cache_size is lowered to it.
inline constexpr std::int64_t kMaxSqlCacheBytes = 32 * 1024 * 1024;

// SQLite's own heap, which every page database shares (page caches, sorts,
// TEMP tables, statements): past the soft limit page caches stop growing
// (they reuse their own pages) and sorts with a temp store on disk write
// their runs out early; past the hard limit an allocation fails and the
// statement is answered kSqlOutOfMemory, the connection usable after it.
// The soft limit at half keeps the other half for statements however large
// the caches pages asked for (SQLite, built without memory management,
// never shrinks a cache to make room). With the pages' memory budget this
// keeps what pages make the process hold to twice that budget beside the
// application's own.
inline constexpr std::int64_t kSqlHeapHardLimit = static_cast<std::int64_t>(platform::kPageMemoryBytes);
inline constexpr std::int64_t kSqlHeapSoftLimit = kSqlHeapHardLimit / 2;

// Per connection: what the authorizer needs to know and what it refused.
struct SqlGuard {
  // Set while a VACUUM statement runs: SQLite attaches a private temporary
  // database ("") for it, which is the one attachment ever admitted.
  bool vacuum_running = false;
  // Why the authorizer last refused something, for the error text.
  std::string refusal;
  // The schemas ("main", "temp") whose cache size a statement set.
  bool cache_main = false;
  bool cache_temp = false;
  // Set when the connection is closing: the progress handler then
  // interrupts whatever statement runs, and a lock wait ends.
  std::atomic<bool> interrupt{false};
  // Set when the connection's page has gone: a statement of a select call
  // that has written nothing yet (`reading`) is interrupted too; writes
  // still run.
  std::atomic<bool> cut_reads{false};
  std::atomic<bool> reading{false};
};

// While one lives, the calling thread runs statements of the connection of
// `guard`: its lock waits end as soon as the connection is closing.
class SqlGuardScope {
 public:
  explicit SqlGuardScope(const SqlGuard& guard);
  ~SqlGuardScope();
  SqlGuardScope(const SqlGuardScope&) = delete;
  SqlGuardScope& operator=(const SqlGuardScope&) = delete;

 private:
  const SqlGuard* previous_;
};

// The name of the file layer page databases are opened with: the system's,
// with a sleep (SQLite's lock waits) that ends early when the connection of
// the running statement is closing. nullptr: the system's own. The first
// call also bounds SQLite's heap (kSqlHeapHardLimit, kSqlHeapSoftLimit),
// before any page database opens.
const char* sql_vfs_name();

// Whether SQLite's heap is bounded: its memory statistics are on (the
// limits count nothing without them) and the hard limit is in force. Page
// databases are opened only then.
bool sql_heap_bounded();

// Applies the settings that every connection is opened with (defensive
// mode; no FTS3 tokenizer changes or extension loading; no attached
// databases; a value length cap; WAL with synchronous=FULL; a 5 s lock
// wait) and installs the authorizer and the progress handler on `guard`,
// which must outlive the connection.
Status harden_connection(sqlite3* db, SqlGuard& guard);

// After a statement: lowers a cache size it set beyond kMaxSqlCacheBytes.
void clamp_cache_size(sqlite3* db, SqlGuard& guard);

// Whether the statement text starts with the keyword VACUUM (after blanks
// and comments).
bool is_vacuum_statement(const char* sql);
// Whether the statement text starts with `keyword` (after blanks and
// comments, in any case).
bool starts_with_keyword(const char* sql, std::string_view keyword);

}  // namespace quorlin::shell::facilities
