#include "lib/facilities/sql_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "lib/facilities/sql_guard.h"
#include "lib/facilities/sql_reply.h"
#include "platform/page_writes.h"

namespace quorlin::shell::facilities {

namespace {

using platform::Json;
using platform::RawJson;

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

Status bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    std::size_t index = 0;
    if (name == nullptr) {
      // A bare "?" (or a gap below a ?N): the value at the index SQLite
      // gave it, one more than the largest index assigned so far. ?N has
      // index N; $N, a name to SQLite, gets its index at its first
      // appearance (one more than the largest so far), not N: in
      // "SELECT $3, ?" the ? has index 2 and takes the second value.
      index = static_cast<std::size_t>(i) - 1;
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
    const SqlValue& v = values[index];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqlValue::Kind::Null:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case SqlValue::Kind::Integer:
        rc = sqlite3_bind_int64(stmt, i, v.integer);
        break;
      case SqlValue::Kind::Real:
        rc = sqlite3_bind_double(stmt, i, v.real);
        break;
      case SqlValue::Kind::Text:
        rc = sqlite3_bind_text64(stmt, i, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return fail(error_of(db));
  }
  return {};
}

}  // namespace

std::vector<SqlValue> sql_values(const Json& values) {
  std::vector<SqlValue> out;
  if (!values.is_array()) return out;
  out.reserve(values.size());
  for (const Json& v : values) {
    SqlValue& value = out.emplace_back();
    if (v.is_null()) {
      value.kind = SqlValue::Kind::Null;
    } else if (v.is_boolean()) {
      value.kind = SqlValue::Kind::Integer;
      value.integer = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT64_MAX : v.is_number_integer()) {
      // is_number_integer() holds for unsigned numbers too: those above
      // INT64_MAX go on to REAL below, never wrapped.
      value.kind = SqlValue::Kind::Integer;
      value.integer = v.get<std::int64_t>();
    } else if (v.is_number()) {
      value.kind = SqlValue::Kind::Real;
      value.real = v.get<double>();
    } else if (v.is_string()) {
      value.kind = SqlValue::Kind::Text;
      value.text = v.get<std::string>();
    } else {
      value.kind = SqlValue::Kind::Text;
      value.text = v.dump();  // arrays and objects as JSON text
    }
  }
  return out;
}

// The answer of one piece of work, given once: by the work itself, or, when
// the application ends while the work still runs, by abandon().
template <typename Answer>
class AnswerOnce {
 public:
  explicit AnswerOnce(std::function<void(Answer)> answer) : answer_(std::move(answer)) {}
  // False when the work was answered already. When the answer throws
  // (memory ran out delivering it), the work may answer again.
  bool give(Answer a) {
    std::function<void(Answer)> answer;
    {
      std::lock_guard lock(mu_);
      if (!answer_) return false;
      answer.swap(answer_);
    }
    try {
      answer(std::move(a));
    } catch (...) {
      std::lock_guard lock(mu_);
      answer_.swap(answer);
      throw;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::function<void(Answer)> answer_;  // empty once given
};

struct SqlConnection::State {
  // A piece of work. `cancelled` is null when it runs on the connection's
  // thread, and otherwise why it never will (the connection stopped before
  // it could run): it must then answer without touching the database.
  // `abandon` answers the work's call with an error unless the work did.
  struct Job {
    std::function<void(State&, const std::string* cancelled)> run;
    std::function<void(const std::string& why)> abandon;
    // A call that may write is a page write under way until it has run or
    // was answered without running.
    platform::PageWrites::Held write;
  };

  std::filesystem::path file;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // work queued or the connection stopping; idle; closed
  std::deque<Job> jobs;                // under `mu`
  std::size_t pending = 0;             // queued or running
  bool stopping = false;
  bool draining = false;  // the queued work runs, then the connection ends
  std::string reason;  // why queued work was dropped or new work refused, set by stop() or drain()
  bool closed = false;
  // How the job that runs now is answered, should the application end
  // before it does.
  std::function<void(const std::string&)> running;  // under `mu`
  std::mutex db_mu;  // the thread closing the database against stop() interrupting it
  sqlite3* db = nullptr;
  SqlGuard guard;
  // On the connection's thread, for the call that runs: whether a
  // transaction its own statements opened is open now, and whether SQLite
  // rolled back a transaction by itself on its failing statement (and
  // whether that one was the call's own).
  bool call_began = false;
  bool rolled_back_by_sqlite = false;
  bool own_rolled_back = false;

  // The connection's thread: runs the jobs in order until the connection
  // stops, or has none left once draining, then closes the database and
  // ends.
  void loop() {
    bool drained = false;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || draining || !jobs.empty(); });
        if (stopping) break;  // stop() took out and answered the queued jobs
        if (jobs.empty()) {
          drained = true;
          break;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
        running = job.abandon;
      }
      try {
        SqlGuardScope scope(guard);
        job.run(*this, nullptr);
      } catch (...) {
        // A job answers its own call; nothing it throws may end the thread.
      }
      job = Job{};
      {
        std::lock_guard lock(mu);
        running = nullptr;
        --pending;
      }
      cv.notify_all();
    }
    // The page went: what its calls left open ends with it, before the
    // file is let go (closing would roll it back too).
    if (drained && db != nullptr && sqlite3_get_autocommit(db) == 0) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    close();
  }

  // Queues `job`, or answers it at once on the calling thread when the
  // connection is stopped.
  void post(Job job) {
    std::string why;
    {
      std::lock_guard lock(mu);
      if (!stopping && !draining) {
        jobs.push_back(std::move(job));
        ++pending;
        cv.notify_all();
        return;
      }
      why = reason;
    }
    job.run(*this, &why);
  }

  // Holds no lock while the dropped jobs are answered: their answers may
  // take the caller's locks.
  void stop(const std::string& why) {
    std::deque<Job> queued;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      reason = why;
      queued.swap(jobs);
      pending -= queued.size();
    }
    cv.notify_all();
    guard.interrupt = true;  // seen by the progress handler, even by a statement about to start
    {
      std::lock_guard lock(db_mu);
      if (db != nullptr) sqlite3_interrupt(db);
    }
    for (auto& job : queued) {
      try {
        job.run(*this, &why);
      } catch (...) {
        // Each answers its own call; the others are still answered.
      }
    }
  }

  void drain(const std::string& why) {
    guard.cut_reads = true;  // before any job can see the connection draining
    {
      std::lock_guard lock(mu);
      if (stopping || draining) return;
      draining = true;
      reason = why;
    }
    cv.notify_all();
  }

  // Whether, after drain(), nothing but an interrupted statement still
  // runs (a read, or anything once stopped). With `mu`.
  bool settled() const {
    return closed || stopping || pending == 0 || (pending == 1 && jobs.empty() && guard.cut_reads && guard.reading);
  }

  // Answers the running job's call with `why`, unless it was answered.
  // Holds no lock while it answers.
  void abandon(const std::string& why) {
    std::function<void(const std::string&)> answer;
    {
      std::lock_guard lock(mu);
      answer = running;
    }
    if (!answer) return;
    try {
      answer(why);
    } catch (...) {
      // The call could not be answered; nothing more can be done for it.
    }
  }

  void close() {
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
    if (!sql_heap_bounded()) {
      return fail("error returned from database: SQLite's memory cannot be bounded here, so no page database is opened");
    }
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             sql_vfs_name());
    if (rc != SQLITE_OK) {
      std::string message = handle ? error_of(handle) : kSqlOutOfMemory;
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

  Result<RawJson> run_statements(const std::string& query, const std::vector<SqlValue>& values, bool rows) {
    if (db == nullptr) return fail("the database is not open");
    if (query.size() >= static_cast<std::size_t>(INT_MAX)) return fail("error returned from database: statement too long");
    // Rows are written into the answer's text as they are stepped; the
    // text grows against the pages' memory budget, off the main thread.
    // While the statements so far only read, the reply may let go of its
    // memory for an older request that waits; the query then waits its
    // turn and runs again from the start.
    SqlReply reply(platform::page_memory(), platform::kPageMemoryWait, &guard.interrupt);
    for (;;) {
      Result<RawJson> answer = run_once(query, values, rows, reply);
      if (!reply.let_go()) return answer;
      if (auto st = reply.take_turn(); !st) return fail(guard.interrupt ? std::string(kSqlInterrupted) : st.error());
    }
  }

  // Rolls back the transaction a failed call opened; `error` with what
  // became of it.
  std::string roll_back(const std::string& error) {
    if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK || sqlite3_get_autocommit(db) != 0) {
      return error + std::string(kSqlRolledBack);
    }
    return fmt::format("{}; the transaction this call began could not be rolled back: {}", error, sqlite3_errmsg(db));
  }

  // One run of the statements of `query`; when the reply let go of its
  // memory, it stops there (the answer is then to be thrown away).
  Result<RawJson> run_once(const std::string& query, const std::vector<SqlValue>& values, bool rows, SqlReply& reply) {
    std::int64_t affected = 0;
    bool again_safe = rows;  // the statements so far are safe to run again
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
      // Only what reads and leaves the transaction as it was may run twice
      // (BEGIN, SAVEPOINT, COMMIT and the like count as reading to SQLite).
      const bool autocommit = sqlite3_get_autocommit(db) != 0;
      again_safe = again_safe && sqlite3_stmt_readonly(raw) != 0 &&
                   (starts_with_keyword(sqlite3_sql(raw), "select") || starts_with_keyword(sqlite3_sql(raw), "with") ||
                    starts_with_keyword(sqlite3_sql(raw), "values"));
      // A select that has written nothing is not run on for a page that
      // went; one that wrote runs to its end.
      guard.reading = again_safe;
      if (again_safe && guard.cut_reads) return fail(kSqlInterrupted);
      reply.may_let_go(again_safe);
      if (rows) reply.begin_statement(raw);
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
      const std::int64_t before = sqlite3_total_changes64(db);
      guard.refusal.clear();
      int rc;
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (!rows) continue;
        if (auto st = reply.add_row(raw); !st) {
          clamp_cache_size(db, guard);
          if (guard.interrupt) return fail(kSqlInterrupted);
          return fail(st.error());
        }
      }
      clamp_cache_size(db, guard);
      // Whose transaction is open is followed statement by statement: the
      // call's own from a BEGIN or SAVEPOINT outside any, none from a
      // COMMIT or ROLLBACK (or SQLite's own rollback on an error).
      const bool now_autocommit = sqlite3_get_autocommit(db) != 0;
      if (autocommit && !now_autocommit) {
        call_began = true;
      } else if (!autocommit && now_autocommit) {
        if (rc != SQLITE_DONE) {
          rolled_back_by_sqlite = true;
          own_rolled_back = call_began;
        }
        call_began = false;
      }
      if (rc != SQLITE_DONE) return fail(failure());
      if (now_autocommit != autocommit) again_safe = false;
      // sqlite3_changes() counts the rows the last INSERT, UPDATE or DELETE
      // changed itself (not those of its triggers, full-text shadow tables
      // or foreign-key cascades), and keeps that count through statements
      // that write nothing: it is taken only after a statement that wrote.
      if (!sqlite3_stmt_readonly(raw) && sqlite3_total_changes64(db) != before) affected += sqlite3_changes64(db);
    }
    if (rows) return reply.finish();
    return RawJson{fmt::format("[{},{}]", affected, sqlite3_last_insert_rowid(db)), {}};
  }

  // Queues `query`; its answer goes to `done`.
  void queue(std::string query, std::vector<SqlValue> values, bool rows, Done done, std::string page) {
    auto answer = std::make_shared<AnswerOnce<Result<RawJson>>>(std::move(done));
    Job job;
    if (!rows) job.write = platform::PageWrites::begin();
    job.abandon = [answer](const std::string& why) { answer->give(fail(why)); };
    job.run = [query = std::move(query), values = std::move(values), rows, answer = std::move(answer),
               page = std::move(page)](State& s, const std::string* cancelled) {
      Result<RawJson> result = fail(cancelled != nullptr ? *cancelled : std::string(kSqlInterrupted));
      if (cancelled == nullptr) {
        const platform::MemoryBudget::PageTurn turn(page);
        // A call that fails inside a transaction its own statements opened
        // (BEGIN or SAVEPOINT outside any, also after a COMMIT or ROLLBACK
        // in its text) leaves none open: later calls would otherwise run
        // inside it and be lost with it. One opened by an earlier call
        // stays as SQLite leaves it; when SQLite rolled back by itself,
        // the answer says so.
        s.call_began = s.rolled_back_by_sqlite = s.own_rolled_back = false;
        try {
          result = s.run_statements(query, values, rows);
        } catch (const std::bad_alloc&) {
          result = fail(kSqlOutOfMemory);
        }
        s.guard.reading = false;
        if (!result && s.db != nullptr) {
          if (s.call_began && sqlite3_get_autocommit(s.db) == 0) {
            result = fail(s.roll_back(result.error()));
          } else if (s.rolled_back_by_sqlite && !s.guard.interrupt) {
            result = fail(result.error() + (s.own_rolled_back ? kSqlRolledBack : kSqlTransactionRolledBack));
          }
        }
      }
      try {
        answer->give(std::move(result));
      } catch (const std::bad_alloc&) {
        // The answer could not be delivered; its memory is gone by now.
        try {
          answer->give(fail(kSqlOutOfMemory));
        } catch (...) {
        }
      }
    };
    post(std::move(job));
  }
};

SqlConnection::SqlConnection(Locate locate, std::function<void(Status)> opened, std::function<void()> unlocate)
    : state_(std::make_shared<State>()) {
  auto answer = std::make_shared<AnswerOnce<Status>>(std::move(opened));
  State::Job job;
  job.abandon = [answer](const std::string& why) { answer->give(fail(why)); };
  job.run = [locate = std::move(locate), unlocate = std::move(unlocate), answer](State& s, const std::string* cancelled) {
    Status st = fail(kSqlInterrupted);
    if (cancelled == nullptr) {
      try {
        Result<std::filesystem::path> file = locate();
        if (!file) {
          st = fail(std::move(file).error());
        } else {
          s.file = std::move(file.value());
          st = s.open();
          if (!st && unlocate) unlocate();
          // Stopped while it opened: the load is answered as interrupted.
          if (s.guard.interrupt) st = fail(kSqlInterrupted);
        }
      } catch (const std::bad_alloc&) {
        st = fail(kSqlOutOfMemory);
      }
    }
    answer->give(std::move(st));
  };
  state_->post(std::move(job));
  try {
    std::thread([state = state_] { state->loop(); }).detach();
    started_ = true;
  } catch (const std::system_error&) {
    // Nothing runs the open step: it is dropped unanswered, as documented.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->reason = kSqlInterrupted;
    state_->jobs.clear();
    state_->pending = 0;
    state_->closed = true;
  }
}

SqlConnection::~SqlConnection() { stop(); }

void SqlConnection::execute(std::string query, std::vector<SqlValue> values, Done done, std::string page) {
  state_->queue(std::move(query), std::move(values), false, std::move(done), std::move(page));
}

void SqlConnection::select(std::string query, std::vector<SqlValue> values, Done done, std::string page) {
  state_->queue(std::move(query), std::move(values), true, std::move(done), std::move(page));
}

void SqlConnection::stop(const std::string& reason) { state_->stop(reason); }

void SqlConnection::cut_reads() { state_->guard.cut_reads = true; }

void SqlConnection::drain(const std::string& reason) { state_->drain(reason); }

void SqlConnection::abandon(const std::string& reason) { state_->abandon(reason); }

bool SqlConnection::wait_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [this] { return state_->closed || state_->pending == 0; });
}

bool SqlConnection::wait_settled(std::chrono::steady_clock::time_point deadline) const {
  // Whether the running read took its interrupt is seen by no wakeup: it is
  // looked at in short steps.
  constexpr auto kStep = std::chrono::milliseconds(10);
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->settled()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    state_->cv.wait_until(lock, std::min(deadline, now + kStep));
  }
}

bool SqlConnection::wait_closed(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [this] { return state_->closed; });
}

}  // namespace quorlin::shell::facilities
