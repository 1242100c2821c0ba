// Page databases as pages come and go, through the headless application: a
// transaction belongs to the page that began it, so a page that goes (its
// window closes, it reloads) never takes other pages' writes with it; the
// writes a page sent before it went still run; and a failed call leaves no
// transaction of its own open, whatever its text did before it failed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/database_rows.h"
#include "support/headless_calls.h"

// Named, so that the helpers stay apart from those of the other files of the
// test program when they are compiled as one unit.
namespace sql_pages {

using nlohmann::json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::answer_of;
using quorlin::test_support::rows_in_file;
using quorlin::test_support::send_call;

constexpr const char* kInterrupted = "error returned from database: interrupted";
constexpr const char* kOwnRolledBack = "; the transaction this call began was rolled back";
// Runs until it is interrupted.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

json sql(HeadlessProcess& app, const std::string& command, const json& args, const std::string& window = "main") {
  auto answer = app.call("plugin:sql|" + command, args, window);
  EXPECT_EQ(answer["ok"], true) << window << " " << command << " " << args.dump() << ": " << answer.dump();
  return answer["value"];
}

json execute(HeadlessProcess& app, const json& db, const std::string& query, const std::string& window = "main") {
  return app.call("plugin:sql|execute", {{"db", db}, {"query", query}}, window);
}

std::string open_window(HeadlessProcess& app) {
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  return opened["value"].get<std::string>();
}

void close_window(HeadlessProcess& app, const std::string& window) {
  app.send({{"window_event", {{"window", window}, {"event", "close_requested"}}}});
  auto closed = app.read_until([](const auto& line) { return line.contains("window_event"); });
  EXPECT_EQ(closed["prevented"], false) << closed.dump();
}

// The window's page acts by itself ("reload", "navigate", "crash"): its
// document goes.
void page_goes(HeadlessProcess& app, const std::string& window, const std::string& action) {
  json page = {{"window", window}, {"action", action}};
  if (action == "navigate") page["url"] = "/notes/2";
  app.send({{"page", page}});
  // Its line, or an error line of the request (a call's answer, which may
  // come first, is kept for answer_of).
  auto gone = app.read_until(
      [](const auto& line) { return line.contains("page") || (line.contains("error") && !line.contains("id")); });
  EXPECT_EQ(gone, json({{"page", action}, {"window", window}})) << gone.dump();
}

// The values of t.n in order, as a page that loads the database anew sees
// them (`db` closed and loaded again by `window` first).
json rows_after_close_and_load(HeadlessProcess& app, const json& db, const std::string& window = "main") {
  sql(app, "close", {{"db", db}}, window);
  sql(app, "load", {{"db", db}}, window);
  json values = json::array();
  for (const auto& row : sql(app, "select", {{"db", db}, {"query", "SELECT n FROM t ORDER BY n"}}, window)) {
    values.push_back(row["n"]);
  }
  return values;
}

// Whose transaction a failing call leaves open is decided as its statements
// run: one its own text opened (also after ending the page's) is rolled
// back and said so; the page's own, opened in an earlier call, stays; one
// SQLite rolled back by itself is said to be.
TEST(SqlPagesTest, AFailedCallRollsBackTheTransactionItsOwnStatementsOpened) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Case {
    const char* name;
    std::vector<std::string> before;  // answered ok
    std::string failing;
    std::string error;  // the whole error text
    json rows;          // after "INSERT 2" (answered ok), close and load
  };
  const std::string not_null = "error returned from database: NOT NULL constraint failed: t.n";
  const std::string unique = "error returned from database: UNIQUE constraint failed: t.n";
  const std::vector<Case> cases = {
      {"its BEGIN after ending the page's", {"BEGIN"}, "INSERT INTO t VALUES (1); COMMIT; BEGIN; INSERT INTO t VALUES (NULL)",
       not_null + kOwnRolledBack, {1, 2}},
      {"its BEGIN after rolling back the page's", {"BEGIN", "INSERT INTO t VALUES (5)"},
       "ROLLBACK; BEGIN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (NULL)", not_null + kOwnRolledBack, {2}},
      {"its SAVEPOINT after ending the page's", {"BEGIN"},
       "INSERT INTO t VALUES (1); COMMIT; SAVEPOINT s; INSERT INTO t VALUES (3); INSERT INTO t VALUES (1)",
       unique + kOwnRolledBack, {1, 2}},
      // Honest: the page's own transaction from an earlier call stays open
      // through another call's failure and commits what it holds.
      {"the page's own, kept", {"BEGIN", "INSERT INTO t VALUES (1)"}, "INSERT INTO t VALUES (NULL)", not_null, {1, 2}},
      {"the page's own, kept after a COMMIT and BEGIN of a call that succeeded",
       {"BEGIN", "INSERT INTO t VALUES (1); COMMIT; BEGIN; INSERT INTO t VALUES (3)"}, "INSERT INTO t VALUES (NULL)",
       not_null, {1, 2, 3}},
      // SQLite rolls back by itself: the error says so.
      {"OR ROLLBACK in the page's", {"INSERT INTO t VALUES (7)", "BEGIN", "INSERT INTO t VALUES (1)"},
       "INSERT OR ROLLBACK INTO t VALUES (7)", unique + "; the transaction was rolled back", {2, 7}},
      {"OR ROLLBACK in its own", {"INSERT INTO t VALUES (7)"},
       "BEGIN; INSERT INTO t VALUES (1); INSERT OR ROLLBACK INTO t VALUES (7)", unique + kOwnRolledBack, {2, 7}},
      // Honest: outside any transaction, SQLite's own text.
      {"no transaction", {}, "INSERT INTO t VALUES (NULL)", not_null, {2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const json db = "sqlite:tx/" + std::to_string(n++) + ".db";
    sql(app, "load", {{"db", db}});
    sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER NOT NULL UNIQUE)"}});
    for (const auto& query : c.before) sql(app, "execute", {{"db", db}, {"query", query}});
    auto failed = execute(app, db, c.failing);
    EXPECT_EQ(failed["ok"], false) << c.name;
    EXPECT_EQ(failed["error"], c.error) << c.name;
    auto two = execute(app, db, "INSERT INTO t VALUES (2)");
    EXPECT_EQ(two["ok"], true) << c.name << ": " << two.dump();
    // The page's own transaction, where one is still open, commits.
    if (c.error.find("rolled back") == std::string::npos && !c.before.empty() && c.before[0] == "BEGIN") {
      sql(app, "execute", {{"db", db}, {"query", "COMMIT"}});
    }
    EXPECT_EQ(rows_after_close_and_load(app, db), c.rows) << c.name;
  }
  EXPECT_EQ(app.finish(), 0);
}

// A page that goes with a transaction open takes only that transaction with
// it: another page's writes answered ok, before or after, while it was open
// or once it went, are all kept.
TEST(SqlPagesTest, AGonePagesOpenTransactionNeverTakesAnotherPagesWrites) {
  enum class Going { kPageGoes, kSecondWindowCloses, kSecondWindowClosesWhileMainWaits };
  struct Case {
    const char* name;
    Going going;
    const char* action;  // of the page, for kPageGoes
  };
  for (const Case& c : std::vector<Case>{{"the page reloads", Going::kPageGoes, "reload"},
                                         {"the page navigates", Going::kPageGoes, "navigate"},
                                         {"the page's web process ends and it loads again", Going::kPageGoes, "crash"},
                                         {"a second window closes", Going::kSecondWindowCloses, ""},
                                         {"a second window closes while main's write waits for it",
                                          Going::kSecondWindowClosesWhileMainWaits, ""}}) {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const json db = "sqlite:shared.db";
    sql(app, "load", {{"db", db}});
    sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER NOT NULL UNIQUE)"}});
    const std::string holder = c.going == Going::kPageGoes ? "main" : open_window(app);
    if (holder != "main") sql(app, "load", {{"db", db}}, holder);
    sql(app, "execute", {{"db", db}, {"query", "BEGIN; INSERT INTO t VALUES (1)"}}, holder);
    if (c.going == Going::kSecondWindowClosesWhileMainWaits) {
      // Main's write waits for the file's write lock the other page holds.
      send_call(app, 9000, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (2)"}});
      close_window(app, holder);
      auto two = answer_of(app, 9000);
      EXPECT_EQ(two["ok"], true) << c.name << ": " << two.dump();
    } else if (c.going == Going::kPageGoes) {
      page_goes(app, "main", c.action);
      // The new document loads the database as pages do.
      sql(app, "load", {{"db", db}});
      EXPECT_EQ(execute(app, db, "INSERT INTO t VALUES (2)")["ok"], true) << c.name;
    } else {
      close_window(app, holder);
      EXPECT_EQ(execute(app, db, "INSERT INTO t VALUES (2)")["ok"], true) << c.name;
    }
    EXPECT_EQ(execute(app, db, "INSERT INTO t VALUES (3)")["ok"], true) << c.name;
    EXPECT_EQ(rows_after_close_and_load(app, db), json::parse("[2, 3]")) << c.name;
    EXPECT_EQ(app.finish(), 0);
  }
}

// Honest use beside it: two windows on one database see each other's
// committed writes; a page's own BEGIN ... COMMIT across calls holds the
// write lock until it commits (another page is answered as SQLite answers),
// and what it committed stays after it goes.
TEST(SqlPagesTest, TwoWindowsOnOneDatabaseSeeEachOthersCommittedWrites) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:both.db";
  const std::string other = open_window(app);
  for (const std::string& window : {std::string("main"), other}) sql(app, "load", {{"db", db}}, window);
  sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER NOT NULL UNIQUE)"}});
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (1)"}}, other);
  sql(app, "execute", {{"db", db}, {"query", "BEGIN"}}, other);
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (2)"}}, other);
  // Uncommitted, it is the other page's alone; main waits no longer than it allows.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT n FROM t ORDER BY n"}}), json::parse(R"([{"n":1}])"));
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "PRAGMA busy_timeout = 0"}}), json::parse(R"([{"timeout":0}])"));
  EXPECT_EQ(execute(app, db, "INSERT INTO t VALUES (3)")["error"], "error returned from database: database is locked");
  sql(app, "execute", {{"db", db}, {"query", "COMMIT"}}, other);
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (3)"}});
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT n FROM t ORDER BY n"}}, other),
            json::parse(R"([{"n":1},{"n":2},{"n":3}])"));
  close_window(app, other);
  EXPECT_EQ(rows_after_close_and_load(app, db), json::parse("[1, 2, 3]"));
  EXPECT_EQ(app.finish(), 0);
}

// The writes a page sent before it went run, in order, and are answered:
// when its window closes, when it reloads, and at the end of input. Its
// reads do not hold the going: they are answered as interrupted.
TEST(SqlPagesTest, WritesSentBeforeTheWindowClosedOrTheInputEndedRunAndAreAnswered) {
  constexpr int kWrites = 20;
  enum class Going { kWindowCloses, kPageReloads, kInputEnds };
  for (const Going going : {Going::kWindowCloses, Going::kPageReloads, Going::kInputEnds}) {
    const char* name = going == Going::kWindowCloses ? "window closes"
                       : going == Going::kPageReloads ? "page reloads"
                                                      : "input ends";
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const json db = "sqlite:saves.db";
    const std::string window = going == Going::kWindowCloses ? open_window(app) : "main";
    sql(app, "load", {{"db", db}}, window);
    sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER NOT NULL UNIQUE)"}}, window);
    for (int n = 0; n < kWrites; ++n) {
      send_call(app, 1000 + n, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {n}}}, window);
    }
    send_call(app, 2000, "select", {{"db", db}, {"query", kEndless}}, window);
    send_call(app, 2001, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (100)"}}, window);
    if (going == Going::kWindowCloses) {
      close_window(app, window);
    } else if (going == Going::kPageReloads) {
      page_goes(app, window, "reload");
    } else {
      EXPECT_EQ(app.finish(), 0);
    }
    json ok = json::array();
    for (int n = 0; n < kWrites; ++n) {
      auto answer = answer_of(app, 1000 + n);
      ASSERT_TRUE(answer.is_object()) << name << ": write " << n << " unanswered";
      EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
      if (answer["ok"] == true) ok.push_back(n);
    }
    EXPECT_EQ(answer_of(app, 2000)["error"], kInterrupted) << name;
    EXPECT_EQ(answer_of(app, 2001)["ok"], true) << name;
    ok.push_back(100);
    if (going != Going::kInputEnds) {
      sql(app, "load", {{"db", db}});
      EXPECT_EQ(rows_after_close_and_load(app, db), ok) << name;
      EXPECT_EQ(app.finish(), 0);
    } else {
      // The file as the next start of the application finds it.
      EXPECT_EQ(rows_in_file(app.root() / "data" / "saves.db"), ok) << name;
    }
  }
}

// A page's `close` closes its own connections only: another page's
// transaction and statements on the same database go on.
TEST(SqlPagesTest, APagesCloseClosesItsOwnConnectionsOnly) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:own.db";
  const std::string other = open_window(app);
  for (const std::string& window : {std::string("main"), other}) sql(app, "load", {{"db", db}}, window);
  sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER NOT NULL UNIQUE); BEGIN; INSERT INTO t VALUES (1)"}},
      other);
  EXPECT_EQ(sql(app, "close", json::object()), true);
  EXPECT_EQ(app.call("plugin:sql|select", {{"db", db}, {"query", "SELECT 1"}})["error"], "database sqlite:own.db not loaded");
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (2); COMMIT"}}, other);
  EXPECT_EQ(sql(app, "close", json::object(), other), true);
  sql(app, "load", {{"db", db}});
  EXPECT_EQ(rows_after_close_and_load(app, db), json::parse("[1, 2]"));
  EXPECT_EQ(app.finish(), 0);
}

// A page's spellings of one file (`a.db`, `./a.db`, `sub/../a.db`,
// `//a.db`) are one connection: a transaction begun through one is the
// page's through all, so a write through another runs inside it instead of
// waiting for the page's own lock. Each load answers its own spelling, which
// keeps working; closing through one closes the connection. A file of
// another path is another database.
TEST(SqlPagesTest, APagesSpellingsOfOneFileShareItsConnection) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::vector<std::string> names = {"sqlite:a.db", "sqlite:./a.db", "sqlite:sub/../a.db", "sqlite://a.db"};
  for (const auto& name : names) EXPECT_EQ(sql(app, "load", {{"db", name}}), name);
  sql(app, "execute", {{"db", names[0]}, {"query", "CREATE TABLE t (n INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"}});
  auto insert = execute(app, names[1], "INSERT INTO t VALUES (2)");
  EXPECT_EQ(insert["ok"], true) << insert.dump();
  EXPECT_EQ(sql(app, "select", {{"db", names[3]}, {"query", "SELECT count(*) AS n FROM t"}}), json::parse(R"([{"n":2}])"));
  sql(app, "execute", {{"db", names[2]}, {"query", "COMMIT"}});
  EXPECT_EQ(rows_in_file(app.root() / "data" / "a.db"), json::parse("[1, 2]"));

  // Another path is another database.
  sql(app, "load", {{"db", "sqlite:sub/a.db"}});
  EXPECT_EQ(execute(app, "sqlite:sub/a.db", "INSERT INTO t VALUES (3)")["error"],
            "error returned from database: no such table: t");

  EXPECT_EQ(sql(app, "close", {{"db", names[1]}}), true);
  for (const auto& name : names) {
    EXPECT_EQ(execute(app, name, "SELECT 1")["error"], "database " + name + " not loaded") << name;
  }
  EXPECT_EQ(rows_after_close_and_load(app, names[2]), json::parse("[1, 2]"));
  EXPECT_EQ(app.finish(), 0);
}

// A load refused for its path is refused every time it is sent, also when
// the same load is sent again before the first is answered (whether the
// path leaves the folder by its text or through a link); its statements are
// answered "not loaded", in their own spelling. Loads of an honest path sent together are all
// answered ok and share the one connection.
TEST(SqlPagesTest, ALoadRefusedForItsPathIsRefusedEveryTimeItIsSent) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  std::filesystem::create_directories(app.root() / "data");
  std::filesystem::create_symlink(app.root(), app.root() / "data" / "up");
  int id = 7000;
  for (const std::string bad : {"sqlite:../outside.db", "sqlite:sub/../../outside.db", "sqlite:up/outside.db"}) {
    const std::vector<std::string> loads = {bad, bad, bad == "sqlite:up/outside.db" ? "sqlite:./up/outside.db" : bad};
    std::vector<int> ids;
    for (const auto& name : loads) {
      ids.push_back(id);
      send_call(app, id++, "load", {{"db", name}});
    }
    const int query = id++;
    send_call(app, query, "execute", {{"db", loads.back()}, {"query", "CREATE TABLE t (n INTEGER)"}});
    for (std::size_t n = 0; n < ids.size(); ++n) {
      json answer = answer_of(app, ids[n]);
      EXPECT_EQ(answer["ok"], false) << bad << " " << n << ": " << answer.dump();
      EXPECT_EQ(answer.value("error", std::string()).rfind("database path is outside the application data folder: ", 0), 0u)
          << answer.dump();
    }
    // Named as the statement named it, whichever load's opening it waited for.
    EXPECT_EQ(answer_of(app, query)["error"], "database " + loads.back() + " not loaded") << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(app.root() / "outside.db"));

  std::vector<int> ids;
  for (const std::string name : {"sqlite:in.db", "sqlite:in.db", "sqlite:./in.db"}) {
    ids.push_back(id);
    send_call(app, id++, "load", {{"db", name}});
  }
  send_call(app, id, "execute", {{"db", "sqlite:in.db"}, {"query", "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"}});
  for (int load : ids) EXPECT_EQ(answer_of(app, load)["ok"], true) << load;
  EXPECT_EQ(answer_of(app, id)["value"], json::parse("[1, 1]"));
  EXPECT_EQ(sql(app, "select", {{"db", "sqlite:./in.db"}, {"query", "SELECT n FROM t"}}), json::parse(R"([{"n":1}])"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace sql_pages
