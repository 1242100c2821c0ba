// The rows of a select as a page receives them: each an object by column
// name, text that is not UTF-8 and blobs as lists of byte values. The size of
// their serialized form is counted as they are added, before anything is
// built, so one reply never grows beyond its cap.
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::shell::facilities {

// The most one reply to a page may hold: bytes, serialized, and JSON values
// (every row, every column value and every byte of a byte list is one),
// which bounds the memory the reply takes before it is serialized.
inline constexpr std::size_t kMaxSqlReplyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSqlReplyValues = 2 * 1024 * 1024;

class SqlReply {
 public:
  SqlReply() = default;

  // Adds the current row of `stmt`; fails, adding nothing more, when the
  // reply would grow beyond the cap.
  Status add_row(sqlite3_stmt* stmt);
  platform::OrderedJson take() { return std::move(rows_); }

 private:
  Status count(std::size_t bytes, std::size_t values);

  std::size_t bytes_ = 2;  // "[]"
  std::size_t values_ = 1;
  platform::OrderedJson rows_ = platform::OrderedJson::array();
};

}  // namespace quorlin::shell::facilities
