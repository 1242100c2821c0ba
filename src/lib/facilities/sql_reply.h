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

// The most one reply to a page may hold, serialized.
inline constexpr std::size_t kMaxSqlReplyBytes = 32 * 1024 * 1024;

class SqlReply {
 public:
  explicit SqlReply(std::size_t limit = kMaxSqlReplyBytes) : limit_(limit) {}

  // Adds the current row of `stmt`; fails, adding nothing more, when the
  // reply would grow beyond the cap.
  Status add_row(sqlite3_stmt* stmt);
  platform::OrderedJson take() { return std::move(rows_); }

 private:
  Status count(std::size_t bytes);

  std::size_t limit_;
  std::size_t bytes_ = 2;  // "[]"
  platform::OrderedJson rows_ = platform::OrderedJson::array();
};

}  // namespace quorlin::shell::facilities
