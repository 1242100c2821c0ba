#include "lib/facilities/sql_connection.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "lib/facilities/sql_guard.h"
#include "lib/facilities/sql_reply.h"

namespace quorlin::shell::facilities {

namespace {

using platform::Json;
using platform::OrderedJson;

// The migration bookkeeping table: which migrations of the database have
// been applied (this application registers none).
constexpr const char* kMigrationTable =
    "CREATE TABLE IF NOT EXISTS _quorlin_migrations ("
    " version INTEGER PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " installed_on TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " success INTEGER NOT NULL,"
    " checksum BLOB NOT NULL,"
    " execution_time INTEGER NOT NULL)";

constexpr const char* kOutOfMemory = "error returned from database: out of memory";

// SQLite's message, with what was refused or which limit was met.
std::string error_of(sqlite3* db, const SqlGuard* guard = nullptr) {
  std::string message = fmt::format("error returned from database: {}", sqlite3_errmsg(db));
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_AUTH && guard != nullptr && !guard->refusal.empty()) {
    message += ": " + guard->refusal;
  } else if (code == SQLITE_TOOBIG) {
    message += fmt::format(" (a value may hold at most {} bytes)", kMaxSqlValueBytes);
  }
  return message;
}

Status bind(sqlite3* db, sqlite3_stmt* stmt, const Json& values) {
  const int count = sqlite3_bind_parameter_count(stmt);
  std::size_t sequential = 0;
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    std::size_t index = 0;
    if (name == nullptr) {
      index = sequential++;
    } else {
      std::string_view n(name);
      unsigned long number = 0;
      auto [end, ec] = std::from_chars(n.data() + 1, n.data() + n.size(), number);
      if ((n[0] != '$' && n[0] != '?') || ec != std::errc() || end != n.data() + n.size() || number == 0) {
        return fail(fmt::format("unsupported parameter {}: use $1, $2, ... or ?", n));
      }
      index = number - 1;
    }
    if (index >= values.size()) return fail(fmt::format("no value for parameter {}", name ? name : "?"));
    const Json& v = values[index];
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX)) {
      rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
    } else if (v.is_number()) {
      rc = sqlite3_bind_double(stmt, i, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      std::string s = v.dump();  // arrays and objects as JSON text
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(error_of(db));
  }
  return {};
}

}  // namespace

struct SqlConnection::Worker {
  // A queued piece of work; `cancelled` when the connection stopped before
  // it could run, and then it must not touch the database.
  using Job = std::function<void(Worker&, bool cancelled)>;

  std::filesystem::path file;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stopping = false;
  bool busy = false;  // a job runs
  bool closed = false;
  std::mutex db_mu;  // the worker closing the database against stop() interrupting it
  sqlite3* db = nullptr;
  SqlGuard guard;

  void post(Job job) {
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        jobs.push_back(std::move(job));
        cv.notify_all();
        return;
      }
    }
    job(*this, true);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    guard.interrupt = true;  // seen by the progress handler, even by a statement about to start
    {
      std::lock_guard lock(db_mu);
      if (db != nullptr) sqlite3_interrupt(db);
    }
    cv.notify_all();
  }

  void run() {
    for (;;) {
      Job job;
      bool cancelled;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
        cancelled = stopping;
        busy = true;
      }
      try {
        job(*this, cancelled);
      } catch (...) {
        // A job answers its own call; nothing it throws may end the process.
      }
      job = nullptr;
      {
        std::lock_guard lock(mu);
        busy = false;
      }
      cv.notify_all();
    }
    {
      std::lock_guard lock(db_mu);
      sqlite3_close_v2(db);
      db = nullptr;
    }
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  void set_db(sqlite3* handle) {
    std::lock_guard lock(db_mu);
    db = handle;
  }

  Status open() {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string message = handle ? error_of(handle) : kOutOfMemory;
      sqlite3_close(handle);
      return fail(message);
    }
    sqlite3_extended_result_codes(handle, 1);
    if (auto st = harden_connection(handle, guard); !st) {
      sqlite3_close(handle);
      return st;
    }
    set_db(handle);
    if (sqlite3_exec(db, kMigrationTable, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error_of(db));
    return {};
  }

  // The message of a failed statement: a stopping connection's statement
  // was interrupted, whichever way it ended (a lock wait ends as "busy").
  std::string failure() const { return guard.interrupt ? std::string(kSqlInterrupted) : error_of(db, &guard); }

  Result<OrderedJson> run_statements(const std::string& query, const Json& values, bool rows) {
    if (db == nullptr) return fail("the database is not open");
    if (query.size() >= static_cast<std::size_t>(INT_MAX)) return fail("error returned from database: statement too long");
    SqlReply reply;
    std::int64_t affected = 0;
    const char* tail = query.c_str();
    const char* end = query.c_str() + query.size();
    while (tail < end) {
      if (guard.interrupt) return fail(kSqlInterrupted);
      sqlite3_stmt* raw = nullptr;
      guard.refusal.clear();
      if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &tail) != SQLITE_OK) {
        return fail(failure());
      }
      if (raw == nullptr) continue;  // only blanks or a comment left
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
      if (auto st = bind(db, raw, values); !st) return fail(st.error());
      // VACUUM alone may attach, and only its private temporary database.
      const bool vacuum = is_vacuum_statement(sqlite3_sql(raw));
      struct VacuumScope {
        sqlite3* db;
        SqlGuard& guard;
        bool on;
        VacuumScope(sqlite3* d, SqlGuard& g, bool v) : db(d), guard(g), on(v) {
          guard.vacuum_running = on;
          if (on) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 1);
        }
        ~VacuumScope() {
          guard.vacuum_running = false;
          if (on) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        }
      } scope(db, guard, vacuum);
      const int before = sqlite3_total_changes(db);
      guard.refusal.clear();
      int rc;
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (!rows) continue;
        if (auto st = reply.add_row(raw); !st) return fail(st.error());
      }
      if (rc != SQLITE_DONE) return fail(failure());
      affected += sqlite3_total_changes(db) - before;
    }
    if (rows) return reply.take();
    return OrderedJson::array({affected, sqlite3_last_insert_rowid(db)});
  }

  // Queues `query`; its answer goes to `done`.
  void queue(std::string query, Json values, bool rows, Done done) {
    post([query = std::move(query), values = std::move(values), rows, done = std::move(done)](Worker& w,
                                                                                               bool cancelled) {
      Result<OrderedJson> result = fail(kSqlInterrupted);
      if (!cancelled) {
        try {
          result = w.run_statements(query, values, rows);
        } catch (const std::bad_alloc&) {
          result = fail(kOutOfMemory);
        }
      }
      done(std::move(result));
    });
  }
};

SqlConnection::SqlConnection(std::filesystem::path file, std::function<void(Status)> opened)
    : worker_(std::make_shared<Worker>()) {
  worker_->file = std::move(file);
  worker_->post([opened = std::move(opened)](Worker& w, bool cancelled) {
    Status st = fail(kSqlInterrupted);
    if (!cancelled) {
      try {
        st = w.open();
      } catch (const std::bad_alloc&) {
        st = fail(kOutOfMemory);
      }
    }
    opened(std::move(st));
  });
  // The worker owns its state and ends on its own once stopped; nobody joins it.
  std::thread([w = worker_] { w->run(); }).detach();
}

SqlConnection::~SqlConnection() { stop(); }

void SqlConnection::execute(std::string query, Json values, Done done) {
  worker_->queue(std::move(query), std::move(values), false, std::move(done));
}

void SqlConnection::select(std::string query, Json values, Done done) {
  worker_->queue(std::move(query), std::move(values), true, std::move(done));
}

void SqlConnection::stop() { worker_->stop(); }

bool SqlConnection::wait_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(worker_->mu);
  return worker_->cv.wait_until(lock, deadline, [this] {
    return worker_->closed || (worker_->jobs.empty() && !worker_->busy);
  });
}

bool SqlConnection::wait_closed(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(worker_->mu);
  return worker_->cv.wait_until(lock, deadline, [this] { return worker_->closed; });
}

}  // namespace quorlin::shell::facilities
