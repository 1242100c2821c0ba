// One open SQLite database with a worker thread of its own: every statement
// of the connection runs on that thread, in the order it was queued. Nobody
// ever waits for the worker without a bound: closing interrupts the
// statement that runs, answers the queued ones with an error, and lets the
// worker close the database and end on its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::shell::facilities {

// The answer of a statement that a close interrupted or never let start.
inline constexpr const char* kSqlInterrupted = "error returned from database: interrupted";

class SqlConnection {
 public:
  using Done = std::function<void(Result<platform::OrderedJson>)>;

  // Starts the worker, which opens (creating when missing) the file, applies
  // the connection settings and records the migration bookkeeping table;
  // `opened` gets the outcome on the worker thread.
  SqlConnection(std::filesystem::path file, std::function<void(Status)> opened);
  ~SqlConnection();  // stop(), without waiting
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs the statements of `query` with `values` bound to their parameters
  // ($1, ?1 or ?, never spliced into the text) on the worker thread. execute
  // answers [rowsAffected, lastInsertId]; select answers the rows, each an
  // object by column name. `done` runs on the worker thread, or at once on
  // the caller's when the connection is already stopped.
  void execute(std::string query, platform::Json values, Done done);
  void select(std::string query, platform::Json values, Done done);

  // Ends the connection without waiting: the running statement is
  // interrupted and queued ones are answered with kSqlInterrupted; the worker
  // then closes the database and ends.
  void stop();
  // Waits, at most until `deadline`, for the queued statements to have run;
  // true when they have.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const;
  // Waits, at most until `deadline`, for the worker to have closed the
  // database; true when it has.
  bool wait_closed(std::chrono::steady_clock::time_point deadline) const;

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace quorlin::shell::facilities
