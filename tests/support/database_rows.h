// A page database's rows as they are in its file, read with SQLite itself,
// for tests that check what was committed.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace quorlin::test_support {

// The values of t.n in order ([] when the file or the table cannot be read).
inline nlohmann::json rows_in_file(const std::filesystem::path& file) {
  nlohmann::json values = nlohmann::json::array();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT n FROM t ORDER BY n", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) values.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return values;
}

}  // namespace quorlin::test_support
