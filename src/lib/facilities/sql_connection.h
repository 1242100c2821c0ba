// One open SQLite database with a worker thread of its own: every statement
// of the connection runs on that thread, in the order it was queued.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::shell::facilities {

class SqlConnection {
 public:
  // Starts the worker, which opens (creating when missing) the file and
  // records the migration bookkeeping table; `opened` gets the outcome on the
  // worker thread.
  SqlConnection(std::filesystem::path file, std::function<void(Status)> opened);
  ~SqlConnection();  // runs what is queued, closes the database, joins
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs the statements of `query` with `values` bound to their parameters
  // ($1, ?1 or ?, never spliced into the text) on the worker thread. execute
  // answers [rowsAffected, lastInsertId]; select answers the rows, each an
  // object by column name.
  void execute(std::string query, platform::Json values, std::function<void(Result<platform::OrderedJson>)> done);
  void select(std::string query, platform::Json values, std::function<void(Result<platform::OrderedJson>)> done);

 private:
  void post(std::function<void()> job);
  void run();
  Result<platform::OrderedJson> run_statements(const std::string& query, const platform::Json& values, bool rows);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quorlin::shell::facilities
