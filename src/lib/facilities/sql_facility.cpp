// "sql": SQLite databases below the application's data folder, each open
// database on a thread of its own (its statements in order, one at a time).
// A connection string is "sqlite:" and a path relative to the data folder,
// or "sqlite::memory:" (sql_path.h); a path that leaves the folder (through
// "..", an absolute path elsewhere, or a symbolic link) is refused. Its text
// is checked and normalised within the system's path limit before anything
// else; the folder work (resolving the path, making its folders) runs on the
// connection's thread, never on the main one.
//
// Every page (window, web view and document) that loads a database gets a
// connection of its own, as separate browser tabs do: a transaction belongs
// to the page that began it, and other pages' statements wait for the
// file's write lock as SQLite's do. A page has one connection per file:
// connection strings whose paths are one path once "." and ".." are taken
// out lexically (`a.db`, `./a.db`, `sub/../a.db`) share it, and a load sent
// while the file opens is answered with the opening's outcome. At most
// kMaxSqlDatabases connections are open (or opening) at once. A gone page's
// connections that still run its writes count against that page: its next
// documents may hold kMaxSqlDatabases connections with them, all pages
// kMaxSqlConnections, so one page that goes fast takes no other page's
// databases.
// A page's `close` stops its connection at once, interrupting what runs.
// When the page goes (its document changes, its web process ends, its
// window is destroyed) the connection drains: its reads are interrupted,
// and the calls its document sent run and are answered, also those that
// reach the application after the going (held behind a call whose bytes
// waited for memory, or on their way from a closing window): a call is
// routed by the document that made it (WebviewInfo::document) to that
// document's connection, open or draining, never to another document's.
// Once the window system reports that every call of the gone document has
// been handed over (WindowEvent::Kind::CallsHandedOver), the connection
// closes after them: a transaction it left open is rolled back and the file
// closed. At the application's exit every connection drains within
// kExitDrain, then what still runs is interrupted.
//
// Connections are stopped with no lock of this facility held: a stop
// answers the dropped work at once, and those answers take the lock.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "lib/facilities/all.h"
#include "lib/facilities/sql_connection.h"
#include "lib/facilities/sql_path.h"

namespace quorlin::shell::facilities {

namespace fs = std::filesystem;

namespace {

// At the application's exit, how long the writes already queued get to
// finish before they are interrupted (reads are interrupted at once), and
// how long, after that, the connections' threads get to close their
// databases; a thread still busy then is left to the process's end.
constexpr std::chrono::milliseconds kExitDrain{5000};
constexpr std::chrono::milliseconds kExitClose{1000};

// How many connections may be open at once, over all pages (each holds its
// file, its WAL and its shared-memory index open, a page cache and a
// thread); a page (a window's web view, over its documents) may hold as many
// with those of its gone documents that still run their writes.
constexpr std::size_t kMaxSqlDatabases = 64;
// How many connections there may be at once, open or draining, over all
// pages: the bound on their threads.
constexpr std::size_t kMaxSqlConnections = 2 * kMaxSqlDatabases;

// The reason a connection whose opening failed is stopped with: the
// statements sent for it are answered "database {db} not loaded", each
// with the connection string it was sent with.
constexpr const char* kOpenFailed = "the database could not be opened";

std::string too_many_databases() {
  return fmt::format("too many open databases: at most {} may be open at once; close one before loading another",
                     kMaxSqlDatabases);
}

// The open connections, by page (page_turn) and database path, each with
// the window of its page. Shared with the callbacks that outlive a call (a
// connection's answer to a load, a window's events).
struct Connections {
  using Key = std::pair<std::string, std::string>;  // page, database path (database_path)
  // The loads of one connection's file sent while it opens, with their
  // connection strings: answered with the opening's outcome.
  struct Opening {
    bool done = false;
    std::vector<std::pair<platform::CommandCall, std::string>> loads;
  };
  struct Entry {
    std::shared_ptr<SqlConnection> connection;
    std::string window;
    std::shared_ptr<Opening> opening;
    std::uint64_t document = 0;  // the document that loaded it (0: not known)
  };
  // A gone document's connection: it takes that document's late calls
  // until they are all handed over (`all_in`), then closes after them.
  struct Draining {
    std::shared_ptr<SqlConnection> connection;
    std::string page;
    std::string path;
    std::uint64_t document = 0;
    std::shared_ptr<Opening> opening;
    bool all_in = false;
  };
  std::mutex mu;
  std::map<Key, Entry> open;
  std::vector<std::shared_ptr<SqlConnection>> closing;  // stopped, perhaps still closing their files
  std::vector<Draining> draining;  // their page went; they run its writes, then close
  // The documents gone whose calls are not all handed over yet: a load of
  // theirs opens a draining connection.
  std::set<std::uint64_t> gone;

  // Under `mu`: takes the connection out to be stopped once `mu` is
  // released (see stop_all), and keeps it until its thread has closed it.
  std::shared_ptr<SqlConnection> retire(std::shared_ptr<SqlConnection> connection) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(closing, [now](const auto& c) { return c->wait_closed(now); });
    closing.push_back(connection);
    return connection;
  }

  // Under `mu`: why `page` may not load another database now, or nothing.
  // Open (and opening) connections count against all pages; those still
  // draining a gone document's writes count against their page, and
  // against the bound of all connections.
  std::optional<std::string> no_room(const std::string& page) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(draining, [now](const auto& d) { return d.connection->wait_closed(now); });
    if (open.size() >= kMaxSqlDatabases || open.size() + draining.size() >= kMaxSqlConnections) {
      return too_many_databases();
    }
    std::size_t own = 0;
    for (auto it = open.lower_bound(Key{page, {}}); it != open.end() && it->first.first == page; ++it) ++own;
    const auto gone = std::count_if(draining.begin(), draining.end(), [&](const auto& d) { return d.page == page; });
    if (own + static_cast<std::size_t>(gone) >= kMaxSqlDatabases) {
      return fmt::format(
          "too many open databases for this page: it holds {} and its gone documents {} still running their writes, "
          "at most {} together; load again once those have finished",
          own, gone, kMaxSqlDatabases);
    }
    return std::nullopt;
  }

  // A window's page went, or the window was destroyed: the connections of
  // its documents up to `document` (all of them for 0) stop reading, and
  // drain once their document's calls are all in (their writes run, then
  // their transactions are rolled back); those of a document whose calls
  // will not be reported drain now. Other pages' connections, on the same
  // files, go on.
  void page_gone(const std::string& label, std::uint64_t document) {
    std::vector<std::shared_ptr<SqlConnection>> drained, cut;
    {
      std::lock_guard lock(mu);
      if (document != 0) gone.insert(document);
      for (auto it = open.begin(); it != open.end();) {
        if (it->second.window == label && (document == 0 || it->second.document <= document)) {
          Draining d{std::move(it->second.connection), it->first.first, it->first.second, it->second.document,
                     std::move(it->second.opening)};
          d.all_in = d.document == 0 || !gone.contains(d.document);
          (d.all_in ? drained : cut).push_back(d.connection);
          draining.push_back(std::move(d));
          it = open.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& c : cut) c->cut_reads();
    for (const auto& c : drained) c->drain();
  }

  // Every call of the gone `document` has been handed over: its
  // connections close once those have run.
  void calls_handed_over(std::uint64_t document) {
    std::vector<std::shared_ptr<SqlConnection>> drained;
    {
      std::lock_guard lock(mu);
      gone.erase(document);
      for (auto& d : draining) {
        if (d.document == document && !d.all_in) {
          d.all_in = true;
          drained.push_back(d.connection);
        }
      }
    }
    for (const auto& c : drained) c->drain();
  }

  // Under `mu`: the gone document's connection to `path` of `page` that
  // still takes its calls.
  Draining* draining_of(const std::string& page, const std::string& path, std::uint64_t document) {
    if (document == 0) return nullptr;
    for (auto& d : draining) {
      if (!d.all_in && d.document == document && d.page == page && d.path == path) return &d;
    }
    return nullptr;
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
      std::string db = connection_string(a);
      const fs::path data = app().dirs().data;
      auto path = sql_database_path(data, db);
      if (!path) refuse(std::move(path).error());
      const auto& webview = a.call().webview();
      const std::string window = webview.window_label.empty() ? webview.label : webview.window_label;
      const std::string page = page_turn(webview);
      const Connections::Key key{page, *path};
      // Asked before the facility's lock is taken, so that the
      // application's lock is not taken under it.
      const bool window_open = app().get_window(window).has_value();
      std::lock_guard lock(connections_->mu);
      // A gone document's load (sent before it went) opens a connection
      // that drains with its others.
      const bool gone = webview.document != 0 && connections_->gone.contains(webview.document);
      // A connection lives while the page that loaded it does: one loaded
      // for a window already gone would stay open until the exit.
      if (!gone && !window_open) {
        refuse(fmt::format("the window {} is gone: a database is loaded only for an open window", window));
      }
      std::shared_ptr<Connections::Opening> same;
      if (gone) {
        if (auto* d = connections_->draining_of(page, *path, webview.document)) same = d->opening;
      } else if (auto it = connections_->open.find(key);
                 it != connections_->open.end() && !other_document(it->second.document, webview.document)) {
        same = it->second.opening;
      }
      if (same) {
        // The page's connection to that file: once open, every spelling of
        // it is answered at once; while it opens, with its outcome.
        if (same->done) return OrderedJson(db);
        same->loads.emplace_back(a.call(), db);
        return std::nullopt;
      }
      // An open connection of another document of the page (one whose
      // going has not been reported) is not this document's.
      if (!gone && connections_->open.contains(key)) refuse(not_loaded(db));
      if (auto why = connections_->no_room(page)) refuse(std::move(*why));
      auto opening = std::make_shared<Connections::Opening>();
      opening->loads.emplace_back(a.call(), db);
      auto slot = std::make_shared<const SqlConnection*>(nullptr);
      // The folders locating the file made, taken back when it cannot be
      // opened: a refused load leaves nothing behind.
      auto made = std::make_shared<std::vector<fs::path>>();
      auto connection = std::make_shared<SqlConnection>(
          [data, db, path = *path, made] { return locate_sql_database(data, db, path, *made); },
          [weak = std::weak_ptr<Connections>(connections_), opening, key, slot](Status st) {
            // A failed open leaves no connection behind, so a later load
            // tries again; work sent after the load is answered as for a
            // database never loaded, after the loads' own answers.
            std::shared_ptr<SqlConnection> failed;
            std::vector<std::pair<platform::CommandCall, std::string>> loads;
            {
              auto connections = weak.lock();
              std::unique_lock<std::mutex> lock;
              if (connections) {
                lock = std::unique_lock(connections->mu);
                auto it = connections->open.find(key);
                if (!st && it != connections->open.end() && it->second.connection.get() == *slot) {
                  failed = connections->retire(std::move(it->second.connection));
                  connections->open.erase(it);
                }
                // Its document went while it opened (or before).
                auto d = std::find_if(connections->draining.begin(), connections->draining.end(),
                                      [&](const auto& d) { return d.connection.get() == *slot; });
                if (!st && d != connections->draining.end()) {
                  failed = connections->retire(std::move(d->connection));
                  connections->draining.erase(d);
                }
              }
              opening->done = true;
              loads.swap(opening->loads);
            }
            for (auto& [call, name] : loads) {
              if (st) {
                call.resolve(name);
              } else {
                call.reject(st.error());
              }
            }
            if (failed) failed->stop(kOpenFailed);
          },
          [made] { remove_made_folders(*made); });
      if (!connection->started()) refuse("error returned from database: no thread could be started to open the database");
      *slot = connection.get();
      if (gone) {
        connection->cut_reads();
        connections_->draining.push_back(
            Connections::Draining{std::move(connection), page, *path, webview.document, std::move(opening)});
      } else {
        connections_->open[key] =
            Connections::Entry{std::move(connection), window, std::move(opening), webview.document};
      }
      return std::nullopt;
    });
    auto run = [this](const char* name, bool rows) {
      on(name, [this, rows](const Args& a) -> std::optional<OrderedJson> {
        std::string db = connection_string(a);
        std::string query = a.string("query");
        const Json& values = a.any("values");
        if (!values.is_null() && !values.is_array()) a.invalid("values", "invalid type: expected a list");
        auto call = a.call();
        auto connection = find(call.webview(), db);
        auto done = [call, db](Result<platform::RawJson> r) {
          if (r) {
            call.responder().resolve_raw(std::move(r.value()));
          } else if (r.error() == kOpenFailed) {
            // Sent through whichever spelling, it names its own.
            call.reject(not_loaded(db));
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
      // A connection string that names nothing closes nothing.
      std::optional<Connections::Key> named;
      if (db) {
        try {
          named = key_of(a.call().webview(), *db);
        } catch (const CallError&) {
          return OrderedJson(false);
        }
      }
      const std::uint64_t document = a.call().webview().document;
      std::vector<std::shared_ptr<SqlConnection>> stopped;
      {
        // The calling document's connections only: other pages' and
        // documents' stay theirs.
        std::lock_guard lock(connections_->mu);
        for (auto it = connections_->open.begin(); it != connections_->open.end();) {
          if (it->first.first == page && (!named || it->first == *named) &&
              !other_document(it->second.document, document)) {
            stopped.push_back(connections_->retire(std::move(it->second.connection)));
            it = connections_->open.erase(it);
          } else {
            ++it;
          }
        }
        auto& draining = connections_->draining;
        for (auto it = draining.begin(); it != draining.end();) {
          if (document != 0 && !it->all_in && it->document == document && it->page == page &&
              (!named || it->path == named->second)) {
            stopped.push_back(connections_->retire(std::move(it->connection)));
            it = draining.erase(it);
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
      for (auto& d : connections_->draining) all.push_back(std::move(d.connection));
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
  // The call's connection string `db`; one that spells a path too long to
  // be looked at is refused before it is copied or looked at further.
  static std::string connection_string(const Args& a) {
    const Json& db = a.any("db");
    if (db.is_string() && sql_path_too_long(db.get_ref<const std::string&>())) {
      refuse(sql_database_path({}, db.get_ref<const std::string&>()).error());
    }
    return a.string("db");
  }

  // The key of the calling page's connection that `db` names (its spellings
  // are one: sql_database_path); CallError "database {db} not loaded" when
  // `db` names no database.
  Connections::Key key_of(const platform::WebviewInfo& page, const std::string& db) const {
    auto path = sql_database_path(app().dirs().data, db);
    if (!path) refuse(not_loaded(db));
    return Connections::Key{page_turn(page), std::move(*path)};
  }

  static std::string not_loaded(const std::string& db) { return fmt::format("database {} not loaded", db); }

  // Whether a connection loaded by `loaded` is not for a call of `calling`
  // (0: not known, the page's document now).
  static bool other_document(std::uint64_t loaded, std::uint64_t calling) {
    return loaded != 0 && calling != 0 && loaded != calling;
  }

  // The calling document's connection to `db`: open, or draining once the
  // document has gone.
  std::shared_ptr<SqlConnection> find(const platform::WebviewInfo& page, const std::string& db) {
    const Connections::Key key = key_of(page, db);
    std::lock_guard lock(connections_->mu);
    if (auto it = connections_->open.find(key);
        it != connections_->open.end() && !other_document(it->second.document, page.document)) {
      return it->second.connection;
    }
    if (auto* d = connections_->draining_of(key.first, key.second, page.document)) return d->connection;
    refuse(not_loaded(db));
  }

  // Listens, once, for every window's pages going and their calls all
  // handed over.
  void setup(const platform::AppHandle& app) override {
    TableFacility::setup(app);
    app.on_window_event([weak = std::weak_ptr<Connections>(connections_)](const platform::Window& window,
                                                                       const platform::WindowEvent& e) {
      using Kind = platform::WindowEvent::Kind;
      auto connections = weak.lock();
      if (!connections) return;
      if (e.kind == Kind::Destroyed || e.kind == Kind::PageGone) {
        connections->page_gone(window.label(), e.document);
      } else if (e.kind == Kind::CallsHandedOver) {
        connections->calls_handed_over(e.document);
      }
    });
  }

  std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
};

}  // namespace

std::shared_ptr<TableFacility> make_sql_facility() { return std::make_shared<SqlFacility>(); }

}  // namespace quorlin::shell::facilities
