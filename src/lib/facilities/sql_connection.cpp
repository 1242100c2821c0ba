#include "lib/facilities/sql_connection.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "util/text.h"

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

// Pages may run any SQL on their database, but not reach other files:
// attaching another database (which VACUUM INTO does too) is refused.
int authorize(void*, int action, const char* arg1, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH && arg1 != nullptr && *arg1 != '\0') return SQLITE_DENY;
  return SQLITE_OK;
}

std::string error_of(sqlite3* db) { return fmt::format("error returned from database: {}", sqlite3_errmsg(db)); }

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

OrderedJson column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      std::string s(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      if (!text::is_valid_utf8(s)) return std::vector<std::uint8_t>(s.begin(), s.end());  // not text after all
      return s;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt, i));
    }
    default:
      return nullptr;
  }
}

}  // namespace

SqlConnection::SqlConnection(std::filesystem::path file, std::function<void(Status)> opened)
    : file_(std::move(file)) {
  post([this, opened = std::move(opened)] {
    int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? error_of(db_) : "error returned from database: out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      opened(fail(message));
      return;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_set_authorizer(db_, authorize, nullptr);
    if (sqlite3_exec(db_, kMigrationTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
      opened(fail(error_of(db_)));
      return;
    }
    opened({});
  });
  worker_ = std::thread([this] { run(); });
}

SqlConnection::~SqlConnection() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
  sqlite3_close_v2(db_);
}

void SqlConnection::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SqlConnection::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void SqlConnection::execute(std::string query, Json values, std::function<void(Result<OrderedJson>)> done) {
  post([this, query = std::move(query), values = std::move(values), done = std::move(done)] {
    done(run_statements(query, values, false));
  });
}

void SqlConnection::select(std::string query, Json values, std::function<void(Result<OrderedJson>)> done) {
  post([this, query = std::move(query), values = std::move(values), done = std::move(done)] {
    done(run_statements(query, values, true));
  });
}

Result<OrderedJson> SqlConnection::run_statements(const std::string& query, const Json& values, bool rows) {
  if (db_ == nullptr) return fail("the database is not open");
  OrderedJson out = OrderedJson::array();
  std::int64_t affected = 0;
  const char* tail = query.c_str();
  const char* end = query.c_str() + query.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail) != SQLITE_OK) return fail(error_of(db_));
    if (raw == nullptr) continue;  // only blanks or a comment left
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (auto st = bind(db_, raw, values); !st) return fail(st.error());
    const int before = sqlite3_total_changes(db_);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      if (!rows) continue;
      OrderedJson row = OrderedJson::object();
      for (int i = 0, n = sqlite3_column_count(raw); i < n; ++i) row[sqlite3_column_name(raw, i)] = column(raw, i);
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return fail(error_of(db_));
    affected += sqlite3_total_changes(db_) - before;
  }
  if (rows) return out;
  return OrderedJson::array({affected, sqlite3_last_insert_rowid(db_)});
}

}  // namespace quorlin::shell::facilities
