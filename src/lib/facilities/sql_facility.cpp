// "sql": SQLite databases below the application's data folder, each open
// database on a thread of its own (its statements in order, one at a time).
// A connection string is "sqlite:" and a path relative to the data folder;
// a path that leaves the folder (through "..", an absolute path elsewhere,
// or a symbolic link) is refused. The folder work (resolving the path,
// making its folders) runs on the connection's thread, never on the main
// one.
//
// Every page (window, web view and document) that loads a database gets a
// connection of its own, as separate browser tabs do: a transaction belongs
// to the page that began it, and other pages' statements wait for the
// file's write lock as SQLite's do. At most kMaxSqlDatabases connections
// are open (or opening, or still running a gone page's writes) at once.
// A page's `close` stops its connection at once, interrupting what runs.
// When the page goes (its document changes, its web process ends, its
// window is destroyed) the connection drains: the writes it already sent
// run and are answered, its reads are interrupted, then a transaction it
// left open is rolled back and the file closed. At the application's exit
// every connection drains within kExitDrain, then what still runs is
// interrupted.
//
// Connections are stopped with no lock of this facility held: a stop
// answers the dropped work at once, and those answers take the lock.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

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

// At the application's exit, how long the writes already queued get to
// finish before they are interrupted (reads are interrupted at once), and
// how long, after that, the connections' threads get to close their
// databases; a thread still busy then is left to the process's end.
constexpr std::chrono::milliseconds kExitDrain{5000};
constexpr std::chrono::milliseconds kExitClose{1000};

// How many connections may be open at once, over all pages (each holds its
// file, its WAL and its shared-memory index open, a page cache and a
// thread). A gone page's connection that still runs its writes counts too.
constexpr std::size_t kMaxSqlDatabases = 64;

// The open connections, by page (page_turn) and connection string, each with
// the window of its page. Shared with the callbacks that outlive a call (a
// connection's answer to a load, a window's events).
struct Connections {
  using Key = std::pair<std::string, std::string>;  // page, connection string
  struct Entry {
    std::shared_ptr<SqlConnection> connection;
    std::string window;
  };
  std::mutex mu;
  std::map<Key, Entry> open;
  std::set<std::string> watched;  // windows whose pages' going is listened for
  std::vector<std::shared_ptr<SqlConnection>> closing;   // stopped, perhaps still closing their files
  std::vector<std::shared_ptr<SqlConnection>> draining;  // their page went; they run its writes, then close

  // Under `mu`: takes the connection out to be stopped once `mu` is
  // released (see stop_all), and keeps it until its thread has closed it.
  std::shared_ptr<SqlConnection> retire(std::shared_ptr<SqlConnection> connection) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(closing, [now](const auto& c) { return c->wait_closed(now); });
    closing.push_back(connection);
    return connection;
  }

  // Under `mu`: the connections that hold a place (open, opening, or
  // draining a gone page's writes).
  std::size_t in_use() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(draining, [now](const auto& c) { return c->wait_closed(now); });
    return open.size() + draining.size();
  }

  // A window's page went, or the window was destroyed: the connections of
  // its pages drain (their writes run, then their transactions are rolled
  // back). Other pages' connections, on the same files, go on.
  void page_gone(const std::string& label, bool destroyed) {
    std::vector<std::shared_ptr<SqlConnection>> drained;
    {
      std::lock_guard lock(mu);
      if (destroyed) watched.erase(label);
      for (auto it = open.begin(); it != open.end();) {
        if (it->second.window == label) {
          drained.push_back(it->second.connection);
          draining.push_back(std::move(it->second.connection));
          it = open.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& c : drained) c->drain();
  }

  // With `mu` released.
  static void stop_all(const std::vector<std::shared_ptr<SqlConnection>>& connections,
                       const std::string& reason = kSqlInterrupted) {
    for (const auto& c : connections) c->stop(reason);
  }
};

class SqlFacility final : public TableFacility {
 public:
  SqlFacility() : TableFacility("sql") {
    on("load", [this](const Args& a) -> std::optional<OrderedJson> {
      std::string db = a.string("db");
      std::string rest = database_name(db);
      const auto& webview = a.call().webview();
      const std::string window = webview.window_label.empty() ? webview.label : webview.window_label;
      // A connection lives while the page that loaded it does: one loaded
      // for a window already gone would stay open until the exit.
      if (!watch(window)) {
        refuse(fmt::format("the window {} is gone: a database is loaded only for an open window", window));
      }
      const Connections::Key key{page_turn(webview), db};
      std::lock_guard lock(connections_->mu);
      if (connections_->open.contains(key)) return OrderedJson(db);
      if (connections_->in_use() >= kMaxSqlDatabases) {
        refuse(fmt::format("too many open databases: at most {} may be open at once; close one before loading another",
                           kMaxSqlDatabases));
      }
      auto call = a.call();
      auto slot = std::make_shared<const SqlConnection*>(nullptr);
      auto connection = std::make_shared<SqlConnection>(
          [data = app().dirs().data, db, rest] { return database_file(data, db, rest); },
          [weak = std::weak_ptr<Connections>(connections_), call, db, key, slot](Status st) {
            if (st) {
              call.resolve(db);
              return;
            }
            // A failed open leaves no connection behind, so a later load
            // tries again; work sent after the load is answered as for a
            // database never loaded, after the load's own answer.
            std::shared_ptr<SqlConnection> failed;
            if (auto connections = weak.lock()) {
              std::lock_guard lock(connections->mu);
              auto it = connections->open.find(key);
              if (it != connections->open.end() && it->second.connection.get() == *slot) {
                failed = connections->retire(std::move(it->second.connection));
                connections->open.erase(it);
              }
            }
            call.reject(st.error());
            if (failed) failed->stop(not_loaded(db));
          });
      if (!connection->started()) refuse("error returned from database: no thread could be started to open the database");
      *slot = connection.get();
      connections_->open[key] = Connections::Entry{std::move(connection), window};
      return std::nullopt;
    });
    auto run = [this](const char* name, bool rows) {
      on(name, [this, rows](const Args& a) -> std::optional<OrderedJson> {
        std::string db = a.string("db");
        std::string query = a.string("query");
        const Json& values = a.any("values");
        if (!values.is_null() && !values.is_array()) a.invalid("values", "invalid type: expected a list");
        auto call = a.call();
        auto connection = find(call.webview(), db);
        auto done = [call](Result<platform::RawJson> r) {
          if (r) {
            call.responder().resolve_raw(std::move(r.value()));
          } else {
            call.reject(r.error());
          }
        };
        std::vector<SqlValue> list = sql_values(values);
        std::string page = page_turn(call.webview());
        if (rows) {
          connection->select(std::move(query), std::move(list), done, std::move(page));
        } else {
          connection->execute(std::move(query), std::move(list), done, std::move(page));
        }
        return std::nullopt;
      });
    };
    run("execute", false);
    run("select", true);
    on("close", [this](const Args& a) {
      auto db = a.opt_string("db");
      const std::string page = page_turn(a.call().webview());
      std::vector<std::shared_ptr<SqlConnection>> stopped;
      {
        // The calling page's connections only: other pages' stay theirs.
        std::lock_guard lock(connections_->mu);
        for (auto it = connections_->open.begin(); it != connections_->open.end();) {
          if (it->first.first == page && (!db || it->first.second == *db)) {
            stopped.push_back(connections_->retire(std::move(it->second.connection)));
            it = connections_->open.erase(it);
          } else {
            ++it;
          }
        }
      }
      // A running statement is interrupted and queued ones are answered
      // with an error; the connection's thread closes the file and ends.
      Connections::stop_all(stopped);
      return OrderedJson(!stopped.empty());
    });
  }

  // At the application's exit: every connection drains (its reads are
  // interrupted, its queued writes get kExitDrain to run), then whatever
  // still runs is interrupted, and the threads get a bounded time to close
  // their files. A statement still unwinding from its interrupt then (a
  // large sort takes seconds) is answered as interrupted here, so that
  // every call is answered before the process ends.
  ~SqlFacility() override {
    std::vector<std::shared_ptr<SqlConnection>> all;
    {
      std::lock_guard lock(connections_->mu);
      for (auto& [key, entry] : connections_->open) all.push_back(std::move(entry.connection));
      connections_->open.clear();
      all.insert(all.end(), connections_->draining.begin(), connections_->draining.end());
      connections_->draining.clear();
      all.insert(all.end(), connections_->closing.begin(), connections_->closing.end());
      connections_->closing.clear();
    }
    for (const auto& c : all) c->drain();
    const auto drained = std::chrono::steady_clock::now() + kExitDrain;
    for (const auto& c : all) c->wait_settled(drained);
    Connections::stop_all(all);
    const auto closed = std::chrono::steady_clock::now() + kExitClose;
    for (const auto& c : all) c->wait_closed(closed);
    for (const auto& c : all) c->abandon(kSqlInterrupted);
  }

 private:
  // Listens, once per window, for the window's destruction; false when no
  // window has the label (it is gone, or never was).
  bool watch(const std::string& label) {
    {
      std::lock_guard lock(connections_->mu);
      if (!connections_->watched.insert(label).second) return true;
    }
    auto window = app().get_window(label);
    if (!window) {
      std::lock_guard lock(connections_->mu);
      connections_->watched.erase(label);
      return false;
    }
    window->on_window_event([weak = std::weak_ptr<Connections>(connections_), label](const platform::WindowEvent& e) {
      using Kind = platform::WindowEvent::Kind;
      if (e.kind != Kind::Destroyed && e.kind != Kind::PageGone) return;
      if (auto connections = weak.lock()) connections->page_gone(label, e.kind == Kind::Destroyed);
    });
    return true;
  }

  // The path part of a connection string, checked for what needs no disk.
  static std::string database_name(const std::string& db) {
    constexpr std::string_view kScheme = "sqlite:";
    if (db.rfind(kScheme, 0) != 0) refuse(fmt::format("unsupported connection string: {}", db));
    std::string rest = db.substr(kScheme.size());
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
    if (rest.empty() || rest.find('\0') != std::string::npos || rest.find('?') != std::string::npos) {
      refuse(fmt::format("invalid database path: {}", db));
    }
    return rest;
  }

  // On the connection's thread: the database file of `rest` below the data
  // folder (symbolic links resolved), its folders made.
  static Result<fs::path> database_file(const fs::path& data, const std::string& db, const std::string& rest) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(data, ec);
    fs::path p = fs::path(rest).is_absolute() ? fs::path(rest) : data / rest;
    fs::path real = fs::weakly_canonical(p.lexically_normal(), ec);
    if (ec || !inside(folder, real)) return fail(fmt::format("database path is outside the application data folder: {}", db));
    fs::create_directories(real.parent_path(), ec);
    return real;
  }

  static std::string not_loaded(const std::string& db) { return fmt::format("database {} not loaded", db); }

  // The calling page's connection to `db`.
  std::shared_ptr<SqlConnection> find(const platform::WebviewInfo& page, const std::string& db) {
    std::lock_guard lock(connections_->mu);
    auto it = connections_->open.find(Connections::Key{page_turn(page), db});
    if (it == connections_->open.end()) refuse(not_loaded(db));
    return it->second.connection;
  }

  std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
};

}  // namespace

std::shared_ptr<TableFacility> make_sql_facility() { return std::make_shared<SqlFacility>(); }

}  // namespace quorlin::shell::facilities
