// The rows of a select as a page receives them, written straight into their
// JSON text as they are stepped: each row an object by column name (a name
// that comes twice keeps its first place and its last value), text that is
// not UTF-8 and blobs as lists of byte values, numbers as the application's
// JSON values are written. The text's memory is held against the pages'
// memory budget as it grows, and the size of each value is known before it
// is written, so one reply never grows beyond its cap. A reply that is safe
// to build again from the start lets go of its memory when an older request
// waits for it, and then waits its turn for room.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::shell::facilities {

// The most one reply to a page may hold: bytes of JSON text, and JSON values
// (every row, every column value and every byte of a byte list is one).
inline constexpr std::size_t kMaxSqlReplyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSqlReplyValues = 2 * 1024 * 1024;

class SqlReply {
 public:
  // Leases from `budget`, waiting for room each time the text grows as the
  // budget's turns allow (each wait refused once it stands still: `wait`
  // with no memory given back and no request before it served, or the
  // budget's wait_most() with no request before it served); `cancel` set
  // ends a wait.
  SqlReply(platform::MemoryBudget& budget, std::chrono::milliseconds wait,
           const std::atomic<bool>* cancel = nullptr);

  // Whether the rows so far may be thrown away and built again (the
  // statements so far changed nothing): only then may the reply let go.
  void may_let_go(bool may) { may_let_go_ = may; }
  // True when add_row() failed because an older request needed the
  // reply's memory: the reply has given it back, and the query must run
  // again from the start once take_turn() has answered.
  bool let_go() const { return let_go_; }
  // After a let-go: waits, in the reply's age, for room of twice what it
  // held (at most the cap), so a query that runs again lets go at a larger
  // size each time, and starts the reply afresh in it. Fails with the
  // budget's refusal when no room came in time.
  Status take_turn();

  // Reads the column names of a statement whose rows follow.
  Status begin_statement(sqlite3_stmt* stmt);
  // Adds the current row of `stmt`; fails, adding nothing more, when the
  // reply would grow beyond its cap or the budget has no room for it.
  Status add_row(sqlite3_stmt* stmt);
  // The finished list of rows with the lease that covers it.
  platform::RawJson finish();

 private:
  Status count(std::size_t bytes, std::size_t values);
  Status reserve(std::size_t bytes);

  struct Column {
    std::string key;  // the name as JSON text, with ':'
    int source;  // the column that gives the value
  };
  platform::MemoryBudget& budget_;
  std::chrono::milliseconds wait_;
  const std::atomic<bool>* cancel_;
  bool may_let_go_ = false;
  bool let_go_ = false;
  std::size_t had_ = 0;  // what the reply held when it let go
  platform::RawJson out_;
  std::vector<Column> columns_;
  std::size_t values_ = 1;
  bool first_row_ = true;
};

}  // namespace quorlin::shell::facilities
