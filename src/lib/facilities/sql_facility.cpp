// "sql": SQLite databases below the application's data folder, one worker
// thread per open connection. A connection string is "sqlite:" and a path
// relative to the data folder; a path that leaves the folder (through "..",
// an absolute path elsewhere, or a symbolic link) is refused.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "lib/facilities/all.h"
#include "lib/facilities/sql_connection.h"

namespace quorlin::shell::facilities {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& folder, const fs::path& p) {
  auto f = folder.begin(), e = folder.end();
  auto i = p.begin();
  for (; f != e; ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == p.end() || *f != *i) return false;
  }
  return i != p.end();
}

class SqlFacility final : public TableFacility {
 public:
  SqlFacility() : TableFacility("sql") {
    on("load", [this](const Args& a) -> std::optional<OrderedJson> {
      std::string db = a.string("db");
      fs::path file = database_file(db);
      std::lock_guard lock(mu_);
      if (connections_.count(db)) return OrderedJson(db);
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      auto call = a.call();
      connections_[db] = std::make_shared<SqlConnection>(file, [this, call, db](Status st) {
        if (st) {
          call.resolve(db);
          return;
        }
        call.reject(st.error());
        std::lock_guard lock(mu_);
        auto it = connections_.find(db);
        // Dropped on the main thread: a worker cannot join itself.
        if (it != connections_.end()) app().loop().post([c = std::move(it->second)] {});
        if (it != connections_.end()) connections_.erase(it);
      });
      return std::nullopt;
    });
    auto run = [this](const char* name, bool rows) {
      on(name, [this, rows](const Args& a) -> std::optional<OrderedJson> {
        std::string db = a.string("db");
        std::string query = a.string("query");
        const Json& values = a.any("values");
        if (!values.is_null() && !values.is_array()) a.invalid("values", "invalid type: expected a list");
        auto connection = find(db);
        auto call = a.call();
        auto done = [call](Result<OrderedJson> r) {
          if (r) {
            call.resolve(std::move(r.value()));
          } else {
            call.reject(r.error());
          }
        };
        Json list = values.is_null() ? Json::array() : values;
        if (rows) {
          connection->select(std::move(query), std::move(list), done);
        } else {
          connection->execute(std::move(query), std::move(list), done);
        }
        return std::nullopt;
      });
    };
    run("execute", false);
    run("select", true);
    on("close", [this](const Args& a) {
      auto db = a.opt_string("db");
      std::vector<std::shared_ptr<SqlConnection>> closing;
      {
        std::lock_guard lock(mu_);
        for (auto it = connections_.begin(); it != connections_.end();) {
          if (!db || it->first == *db) {
            closing.push_back(std::move(it->second));
            it = connections_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Each connection finishes what is queued, then closes.
      bool closed = !closing.empty();
      closing.clear();
      return OrderedJson(closed);
    });
  }

 private:
  fs::path database_file(const std::string& db) const {
    constexpr std::string_view kScheme = "sqlite:";
    if (db.rfind(kScheme, 0) != 0) refuse(fmt::format("unsupported connection string: {}", db));
    std::string rest = db.substr(kScheme.size());
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
    if (rest.empty() || rest.find('\0') != std::string::npos || rest.find('?') != std::string::npos) {
      refuse(fmt::format("invalid database path: {}", db));
    }
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(app().dirs().data, ec);
    fs::path p = fs::path(rest).is_absolute() ? fs::path(rest) : app().dirs().data / rest;
    fs::path real = fs::weakly_canonical(p.lexically_normal(), ec);
    if (ec || !inside(folder, real)) refuse(fmt::format("database path is outside the application data folder: {}", db));
    return real;
  }

  std::shared_ptr<SqlConnection> find(const std::string& db) {
    std::lock_guard lock(mu_);
    auto it = connections_.find(db);
    if (it == connections_.end()) refuse(fmt::format("database {} not loaded", db));
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SqlConnection>> connections_;
};

}  // namespace

std::shared_ptr<TableFacility> make_sql_facility() { return std::make_shared<SqlFacility>(); }

}  // namespace quorlin::shell::facilities
