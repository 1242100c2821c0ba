#include "lib/facilities/sql_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>

namespace quorlin::shell::facilities {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The PRAGMAs a page may run: what migrations and ordinary queries use to
// read the schema, keep their own version numbers, switch constraint
// checking and tidy the file. `set` tells whether the form with an argument
// is admitted too (for the schema readers the argument names a table or an
// index). Everything else is refused, notably what reaches other files
// (temp_store_directory, data_store_directory), what can corrupt the file
// (writable_schema, schema_version = N, journal_mode = OFF) and what changes
// the connection's own settings (journal_mode, synchronous, busy_timeout,
// cache_size, mmap_size, temp_store, threads, trusted_schema, heap limits).
struct PragmaRule {
  std::string_view name;
  bool set;
};
constexpr std::array<PragmaRule, 33> kPragmas{{
    // The schema, read.
    {"table_info", true},
    {"table_xinfo", true},
    {"table_list", true},
    {"index_list", true},
    {"index_info", true},
    {"index_xinfo", true},
    {"foreign_key_list", true},
    {"foreign_key_check", true},
    {"integrity_check", true},
    {"quick_check", true},
    // Numbers a database keeps for its users.
    {"user_version", true},
    {"application_id", true},
    // Constraint checking and statement behaviour of this connection.
    {"foreign_keys", true},
    {"defer_foreign_keys", true},
    {"recursive_triggers", true},
    {"legacy_alter_table", true},
    {"automatic_index", true},
    {"query_only", true},
    {"secure_delete", true},
    // The file's own upkeep.
    {"auto_vacuum", true},
    {"incremental_vacuum", true},
    {"optimize", true},
    {"analysis_limit", true},
    {"wal_checkpoint", true},
    {"page_size", true},
    // Read only: the file's state and the connection's settings.
    {"page_count", false},
    {"freelist_count", false},
    {"data_version", false},
    {"schema_version", false},
    {"encoding", false},
    {"journal_mode", false},
    {"synchronous", false},
    {"cache_size", false},
}};

bool pragma_allowed(const char* name, const char* argument) {
  if (name == nullptr) return false;
  for (const PragmaRule& rule : kPragmas) {
    if (same_name(rule.name, name)) return argument == nullptr || rule.set;
  }
  return false;
}

// The FTS3 tokenizer function hands out and takes native pointers. Turning
// it off in the connection settings is not enough: SQLite still admits it
// when its arguments are bound parameters.
constexpr std::array<std::string_view, 1> kRefusedFunctions{"fts3_tokenizer"};

int authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto& guard = *static_cast<SqlGuard*>(user);
  switch (action) {
    case SQLITE_ATTACH:
      // VACUUM copies the database through a private temporary one that
      // SQLite attaches under the name "".
      if (guard.vacuum_running && arg1 != nullptr && *arg1 == '\0') return SQLITE_OK;
      guard.refusal = "ATTACH is not permitted: a page's database cannot reach other files";
      return SQLITE_DENY;
    case SQLITE_DETACH:
      guard.refusal = "DETACH is not permitted";
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (pragma_allowed(arg1, arg2)) return SQLITE_OK;
      guard.refusal = arg2 == nullptr ? fmt::format("PRAGMA {} is not permitted", arg1 ? arg1 : "")
                                      : fmt::format("PRAGMA {} with an argument is not permitted", arg1 ? arg1 : "");
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      for (std::string_view f : kRefusedFunctions) {
        if (arg2 != nullptr && same_name(f, arg2)) return SQLITE_DENY;  // "not authorized to use function: …"
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

int progress(void* user) { return static_cast<SqlGuard*>(user)->interrupt.load() ? 1 : 0; }

// Waits for a lock held by another connection in short steps, up to about
// 5 s in all, and gives up at once when the connection is stopping (SQLite
// runs no progress handler and sees no interrupt while it waits).
int wait_for_lock(void* user, int tries) {
  constexpr int kStepMs = 10;
  constexpr int kMaxTries = 500;
  const auto* guard = static_cast<SqlGuard*>(user);
  if (guard->interrupt.load() || tries >= kMaxTries) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  return guard->interrupt.load() ? 0 : 1;
}

// How many virtual machine steps pass between two looks at the interrupt
// flag: cheap, yet a close interrupts within microseconds.
constexpr int kProgressSteps = 1000;

}  // namespace

Status harden_connection(sqlite3* db, SqlGuard& guard) {
  constexpr std::array<std::pair<int, int>, 4> kConfig{{
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
  }};
  for (const auto& [option, value] : kConfig) {
    int now = -1;
    if (sqlite3_db_config(db, option, value, &now) != SQLITE_OK || now != value) {
      return fail(fmt::format("error returned from database: unable to configure the connection (option {})", option));
    }
  }
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxSqlValueBytes);
  sqlite3_busy_handler(db, wait_for_lock, &guard);
  // One fsync per commit instead of the rollback journal's four, and
  // committed data still survives a power loss.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(fmt::format("error returned from database: {}", sqlite3_errmsg(db)));
    }
  }
  sqlite3_set_authorizer(db, authorize, &guard);
  sqlite3_progress_handler(db, kProgressSteps, progress, &guard);
  return {};
}

bool is_vacuum_statement(const char* sql) {
  std::string_view s(sql != nullptr ? sql : "");
  for (;;) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    if (s.starts_with("--")) {
      auto end = s.find('\n');
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    } else if (s.starts_with("/*")) {
      auto end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      break;
    }
  }
  constexpr std::string_view kVacuum = "vacuum";
  if (s.size() < kVacuum.size() || !same_name(s.substr(0, kVacuum.size()), kVacuum)) return false;
  if (s.size() == kVacuum.size()) return true;
  const auto next = static_cast<unsigned char>(s[kVacuum.size()]);
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

}  // namespace quorlin::shell::facilities
