// One open SQLite database on a thread of its own: every statement of the
// connection runs on that thread, one at a time and in the order it was
// queued. Each connection belongs to one page: its transactions are that
// page's alone. Nobody ever waits for a statement without a bound: stopping
// interrupts the statement that runs, answers the queued ones with an error
// at once, and leaves the closing of the database to the thread, which then
// ends. Draining (the page went) lets the queued writes run first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::shell::facilities {

// The answer of a statement that a close interrupted or never let start.
inline constexpr const char* kSqlInterrupted = "error returned from database: interrupted";
inline constexpr const char* kSqlOutOfMemory = "error returned from database: out of memory";
// Follows the error of a failed call whose own statements had opened a
// transaction still open when it failed (BEGIN or SAVEPOINT outside any
// transaction, also after a COMMIT or ROLLBACK earlier in its text), rolled
// back before it was answered; also when SQLite itself rolled that
// transaction back on the error.
inline constexpr const char* kSqlRolledBack = "; the transaction this call began was rolled back";
// Follows the error of a failed call on which SQLite rolled back by itself
// (INSERT OR ROLLBACK, some I/O and memory errors) a transaction that an
// earlier call had opened.
inline constexpr const char* kSqlTransactionRolledBack = "; the transaction was rolled back";

// A value a page binds to a statement parameter.
struct SqlValue {
  enum class Kind : std::uint8_t { Null, Integer, Real, Text };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};
// A page's `values` (null: none) as bound values: booleans as 0 and 1,
// integers as integers where they fit in 64 signed bits and as REAL beyond
// (as SQLite reads such a number in a statement's text), other numbers as
// REAL, lists and objects as their JSON text.
std::vector<SqlValue> sql_values(const platform::Json& values);

class SqlConnection {
 public:
  // The answer: JSON text with the page-memory lease that covers it.
  using Done = std::function<void(Result<platform::RawJson>)>;

  // Finds the database file on the connection's thread (the disk work of
  // checking and making its folder is done there, never on the caller's).
  using Locate = std::function<Result<std::filesystem::path>()>;

  // Starts the connection's thread and queues there the locating of the
  // file, its opening (created when missing), the connection settings and
  // the migration bookkeeping table; `opened` gets the outcome on that
  // thread, unless the thread could not start (started()). When the file
  // located could not be opened, `unlocate` (if any) runs on that thread
  // first, to take back what locating made.
  SqlConnection(Locate locate, std::function<void(Status)> opened, std::function<void()> unlocate = {});
  ~SqlConnection();  // stop(), without waiting
  // False when no thread could be started for the connection: it is then
  // stopped and `opened` is never called.
  bool started() const { return started_; }
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs the statements of `query` with `values` bound to their parameters
  // ($1, ?1 or ?, never spliced into the text). execute answers
  // [rowsAffected, lastInsertId] (rowsAffected: sqlite3_changes() summed
  // over the statements that wrote); select answers the rows, each an
  // object by column name.
  // `done` runs on the connection's thread, or at once on the caller's when
  // the connection is already stopped.
  // `page`: the calling page, whose turns the answer's memory takes
  // (platform::MemoryBudget::PageTurn).
  void execute(std::string query, std::vector<SqlValue> values, Done done, std::string page = {});
  void select(std::string query, std::vector<SqlValue> values, Done done, std::string page = {});

  // Ends the connection without waiting: the running statement is
  // interrupted and queued ones are answered with `reason` (their open
  // step with kSqlInterrupted) on the calling thread; the connection's
  // thread then closes the database and ends. Call it holding no lock that
  // an answer callback takes.
  void stop(const std::string& reason = kSqlInterrupted);
  // Its page went, but calls it sent may still come: a select call that
  // has written nothing yet, running, queued or queued later, is
  // interrupted and answered kSqlInterrupted; every other call runs in
  // order and is answered. drain() ends it.
  void cut_reads();
  // Ends the connection once the work already queued has run, without
  // waiting: its page went. Calls queued from now on are answered with
  // `reason` at once. A select call that has written nothing yet, running
  // or queued, is interrupted and answered kSqlInterrupted (nothing of it
  // is written); every other queued call runs in order and is answered.
  // Then a transaction still open is rolled back and the database closed.
  // A stop() afterwards interrupts what still runs.
  void drain(const std::string& reason = kSqlInterrupted);
  // Answers the call of the work that still runs (a statement, or the
  // opening) with `reason` now, unless it was answered: for the
  // application's exit, after stop(), so that no call goes unanswered while
  // an interrupted statement unwinds. The work's own answer, when it comes,
  // is dropped. Call it holding no lock that an answer callback takes.
  void abandon(const std::string& reason = kSqlInterrupted);
  // Waits, at most until `deadline`, for the queued statements to have run;
  // true when they have.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const;
  // After drain(): waits, at most until `deadline`, until nothing but an
  // interrupted statement still runs (a read; anything after a stop());
  // true when so.
  bool wait_settled(std::chrono::steady_clock::time_point deadline) const;
  // Waits, at most until `deadline`, for the database to have been closed
  // after a stop; true when it has.
  bool wait_closed(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace quorlin::shell::facilities
