#include "lib/facilities/sql_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "lib/facilities/sql_pragma.h"

namespace quorlin::shell::facilities {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The FTS3 tokenizer function hands out and takes native pointers. Turning
// it off in the connection settings is not enough: SQLite still admits it
// when its arguments are bound parameters.
constexpr std::array<std::string_view, 1> kRefusedFunctions{"fts3_tokenizer"};

int authorize(void* user, int action, const char* arg1, const char* arg2, const char* arg3, const char*) {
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
    case SQLITE_PRAGMA: {
      const std::string_view name = arg1 != nullptr ? arg1 : "";
      if (auto refusal = pragma_refusal(name, arg2)) {
        guard.refusal = std::move(*refusal);
        return SQLITE_DENY;
      }
      if (arg2 != nullptr && same_name(name, "cache_size")) {
        (arg3 != nullptr && same_name(arg3, "temp") ? guard.cache_temp : guard.cache_main) = true;
      }
      return SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      for (std::string_view f : kRefusedFunctions) {
        if (arg2 != nullptr && same_name(f, arg2)) return SQLITE_DENY;  // "not authorized to use function: …"
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

int progress(void* user) {
  const auto* guard = static_cast<const SqlGuard*>(user);
  return guard->interrupt.load() || (guard->cut_reads.load() && guard->reading.load()) ? 1 : 0;
}

// How many virtual machine steps pass between two looks at the interrupt
// flag: cheap, yet a close interrupts within microseconds.
constexpr int kProgressSteps = 1000;

// The connection whose statement the calling thread runs.
thread_local const SqlGuard* t_running = nullptr;

// The system's file layer, and ours: the same but for its sleep, which
// SQLite's lock waits use (they see neither the progress handler nor
// sqlite3_interrupt). It sleeps in short steps and ends as soon as the
// connection of the running statement is closing.
sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_page_vfs;

int interruptible_sleep(sqlite3_vfs*, int microseconds) {
  const SqlGuard* guard = t_running;
  if (guard == nullptr) return g_system_vfs->xSleep(g_system_vfs, microseconds);
  constexpr auto kStep = std::chrono::milliseconds(10);
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (!guard->interrupt.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
  }
  return microseconds;
}

// One integer answer of an internal statement; `fallback` when there is none.
sqlite3_int64 single_int(sqlite3* db, const std::string& sql, sqlite3_int64 fallback) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return fallback;
  sqlite3_int64 value = fallback;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

bool g_heap_bounded = false;

// Turns SQLite's memory statistics on where it is still possible (before
// SQLite's initialization; they are on by default), sets the heap limits,
// and checks that an allocation is counted, as the limits need.
bool bound_heap() {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);  // SQLITE_MISUSE once initialized: the check below tells
  if (sqlite3_initialize() != SQLITE_OK) return false;
  sqlite3_hard_heap_limit64(kSqlHeapHardLimit);
  sqlite3_soft_heap_limit64(kSqlHeapSoftLimit);
  constexpr int kProbe = 64 * 1024;
  sqlite3_int64 before = 0, after = 0, high = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &high, 0);
  void* probe = sqlite3_malloc(kProbe);
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &after, &high, 0);
  sqlite3_free(probe);
  return probe != nullptr && after - before >= kProbe && sqlite3_hard_heap_limit64(-1) == kSqlHeapHardLimit;
}

}  // namespace

SqlGuardScope::SqlGuardScope(const SqlGuard& guard) : previous_(t_running) { t_running = &guard; }
SqlGuardScope::~SqlGuardScope() { t_running = previous_; }

const char* sql_vfs_name() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    g_heap_bounded = bound_heap();
    g_system_vfs = sqlite3_vfs_find(nullptr);
    if (g_system_vfs == nullptr || g_system_vfs->xSleep == nullptr) return;
    g_page_vfs = *g_system_vfs;  // the same methods and data: only the name and the sleep differ
    g_page_vfs.zName = "quorlin-page-db";
    g_page_vfs.pNext = nullptr;
    g_page_vfs.xSleep = interruptible_sleep;
    if (sqlite3_vfs_register(&g_page_vfs, 0) == SQLITE_OK) name = g_page_vfs.zName;
  });
  return name;
}

bool sql_heap_bounded() {
  sql_vfs_name();
  return g_heap_bounded;
}

Status harden_connection(sqlite3* db, SqlGuard& guard) {
  constexpr std::array<std::pair<int, int>, 4> kConfig{{
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      // SQLite's default: the authorizer sees trigger and view bodies too,
      // so a schema a page wrote can do nothing its statements may not.
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1},
  }};
  for (const auto& [option, value] : kConfig) {
    int now = -1;
    if (sqlite3_db_config(db, option, value, &now) != SQLITE_OK || now != value) {
      return fail(fmt::format("error returned from database: unable to configure the connection (option {})", option));
    }
  }
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxSqlValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
  // SQLite's own lock wait; its sleeps are the interruptible ones of the
  // page file layer.
  sqlite3_busy_timeout(db, kSqlBusyTimeoutMs);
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

void clamp_cache_size(sqlite3* db, SqlGuard& guard) {
  for (auto [schema, set] : {std::pair<const char*, bool*>{"main", &guard.cache_main}, {"temp", &guard.cache_temp}}) {
    if (!*set) continue;
    *set = false;
    const sqlite3_int64 size = single_int(db, fmt::format("PRAGMA {}.cache_size", schema), 0);
    const sqlite3_int64 page = single_int(db, fmt::format("PRAGMA {}.page_size", schema), 4096);
    const bool beyond = size < 0 ? -size > kMaxSqlCacheBytes / 1024 : size > kMaxSqlCacheBytes / std::max<sqlite3_int64>(page, 1);
    if (beyond) {
      sqlite3_exec(db, fmt::format("PRAGMA {}.cache_size = -{}", schema, kMaxSqlCacheBytes / 1024).c_str(), nullptr, nullptr,
                   nullptr);
    }
    *set = false;
  }
}

bool is_vacuum_statement(const char* sql) { return starts_with_keyword(sql, "vacuum"); }

bool starts_with_keyword(const char* sql, std::string_view keyword) {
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
  if (s.size() < keyword.size() || !same_name(s.substr(0, keyword.size()), keyword)) return false;
  if (s.size() == keyword.size()) return true;
  const auto next = static_cast<unsigned char>(s[keyword.size()]);
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

}  // namespace quorlin::shell::facilities
