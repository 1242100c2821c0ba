// Page databases on threads of their own, through the headless application,
// used as an honest page uses them: calls sent in a row without waiting for
// answers are all answered, in any order of loads, selects and closes and
// with a window going away while its loads wait; a long statement holds no
// other database; a lock holder's COMMIT does not queue behind other pages'
// writers waiting for its lock, whatever name of the file they use.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/headless_calls.h"

// Named, so that the helpers stay apart from those of the other files of the
// test program when they are compiled as one unit.
namespace sql_threads {

using nlohmann::json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::answer_of;
using quorlin::test_support::send_call;

constexpr const char* kInterrupted = "error returned from database: interrupted";
// Runs until it is interrupted.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

json sql(HeadlessProcess& app, const std::string& command, const json& args, const std::string& window = "main") {
  auto answer = app.call("plugin:sql|" + command, args, window);
  EXPECT_EQ(answer["ok"], true) << command << " " << args.dump() << ": " << answer.dump();
  return answer["value"];
}

bool answered(const HeadlessProcess& app, int id) {
  for (const auto& line : app.seen()) {
    if (line.contains("id") && line["id"] == id && line.contains("ok")) return true;
  }
  return false;
}

std::string name_of(int n) { return "sqlite:burst/" + std::to_string(n) + ".db"; }

TEST(SqlThreadsTest, LoadSelectCloseOfFiftyDatabasesInARowAreAllAnswered) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  constexpr int kDatabases = 50;
  for (int n = 0; n < kDatabases; ++n) {
    send_call(app, 1000 + 3 * n, "load", {{"db", name_of(n)}});
    send_call(app, 1001 + 3 * n, "select", {{"db", name_of(n)}, {"query", "SELECT $1 AS n"}, {"values", {n}}});
    send_call(app, 1002 + 3 * n, "close", {{"db", name_of(n)}});
  }
  for (int n = 0; n < kDatabases; ++n) {
    // Each database is open from its load to its close: the load and the
    // select are answered in full, or interrupted by the close.
    json load = answer_of(app, 1000 + 3 * n);
    ASSERT_TRUE(load.is_object()) << "load " << n << " unanswered";
    if (load["ok"] == true) {
      EXPECT_EQ(load["value"], name_of(n));
    } else {
      EXPECT_EQ(load["error"], kInterrupted);
    }
    json select = answer_of(app, 1001 + 3 * n);
    ASSERT_TRUE(select.is_object()) << "select " << n << " unanswered";
    if (select["ok"] == true) {
      EXPECT_EQ(select["value"], json::parse(R"([{"n":)" + std::to_string(n) + "}]"));
    } else {
      EXPECT_EQ(select["error"], kInterrupted);
    }
    json close = answer_of(app, 1002 + 3 * n);
    ASSERT_TRUE(close.is_object()) << "close " << n << " unanswered";
    EXPECT_EQ(close["value"], true);
  }
  EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
  // Sent in a row with nothing closed in between, every database opens.
  for (int n = 0; n < kDatabases; ++n) {
    send_call(app, 2000 + 2 * n, "load", {{"db", name_of(n)}});
    send_call(app, 2001 + 2 * n, "select", {{"db", name_of(n)}, {"query", "SELECT $1 AS n"}, {"values", {n}}});
  }
  for (int n = 0; n < kDatabases; ++n) {
    EXPECT_EQ(answer_of(app, 2000 + 2 * n)["value"], name_of(n));
    EXPECT_EQ(answer_of(app, 2001 + 2 * n)["value"], json::parse(R"([{"n":)" + std::to_string(n) + "}]"));
  }
  EXPECT_EQ(sql(app, "close", json::object()), true);
  EXPECT_EQ(app.finish(), 0);
}

TEST(SqlThreadsTest, AWindowDestroyedWhileItsLoadsWaitLeavesTheApplicationAnswering) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  ASSERT_EQ(opened["value"], "focus-0") << opened.dump();
  constexpr int kDatabases = 50;
  for (int n = 0; n < kDatabases; ++n) {
    send_call(app, 3000 + 2 * n, "load", {{"db", name_of(n)}}, "focus-0");
    send_call(app, 3001 + 2 * n, "select", {{"db", name_of(n)}, {"query", kEndless}}, "focus-0");
  }
  app.send({{"window_event", {{"window", "focus-0"}, {"event", "close_requested"}}}});
  for (int n = 0; n < kDatabases; ++n) {
    json load = answer_of(app, 3000 + 2 * n);
    ASSERT_TRUE(load.is_object()) << "load " << n << " unanswered";
    if (load["ok"] != true) {
      EXPECT_EQ(load["error"], kInterrupted);
    }
    // The endless statements end only through the window's going.
    EXPECT_EQ(answer_of(app, 3001 + 2 * n)["error"], kInterrupted);
  }
  EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
  // The window's databases are closed; loaded again, they answer.
  EXPECT_EQ(app.call("plugin:sql|select", {{"db", name_of(0)}, {"query", "SELECT 1"}})["error"],
            "database " + name_of(0) + " not loaded");
  sql(app, "load", {{"db", name_of(0)}});
  EXPECT_EQ(sql(app, "select", {{"db", name_of(0)}, {"query", "SELECT 1 AS ok"}}), json::parse(R"([{"ok":1}])"));
  // End of input ends the application.
  EXPECT_EQ(app.finish(), 0);
}

TEST(SqlThreadsTest, EightLongStatementsHoldNoOtherDatabase) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  constexpr int kLong = 8;
  for (int n = 0; n <= kLong; ++n) sql(app, "load", {{"db", name_of(n)}});
  for (int n = 0; n < kLong; ++n) send_call(app, 4000 + n, "select", {{"db", name_of(n)}, {"query", kEndless}});
  // The ninth database answers while the eight statements still run.
  EXPECT_EQ(sql(app, "select", {{"db", name_of(kLong)}, {"query", "SELECT 1 AS ok"}}), json::parse(R"([{"ok":1}])"));
  for (int n = 0; n < kLong; ++n) EXPECT_FALSE(answered(app, 4000 + n)) << n;
  for (int n = 0; n < kLong; ++n) sql(app, "close", {{"db", name_of(n)}});
  for (int n = 0; n < kLong; ++n) EXPECT_EQ(answer_of(app, 4000 + n)["error"], kInterrupted) << n;
  EXPECT_EQ(app.finish(), 0);
}

// One file under nine connection names, each loaded by a page of its own
// (one page's names of one file share its connection): the main window holds
// the write lock, eight other windows' writers wait for it.
TEST(SqlThreadsTest, TheLockHoldersCommitIsNotQueuedBehindTheWritersWaitingForIt) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::vector<std::string> names = {"sqlite:s.db",        "sqlite://s.db",      "sqlite:x0/../s.db",
                                          "sqlite:x1/../s.db",  "sqlite:x2/../s.db",  "sqlite:x3/../s.db",
                                          "sqlite:./s.db",      "sqlite:x4/../s.db",  "sqlite://x5/../s.db"};
  std::vector<std::string> windows = {"main"};
  for (std::size_t w = 1; w < names.size(); ++w) {
    auto opened = app.call("open_focus_window", {{"path", "/notes/" + std::to_string(w)}, {"title", "Notes"}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    windows.push_back(opened["value"].get<std::string>());
  }
  ASSERT_EQ(std::set<std::string>(windows.begin(), windows.end()).size(), names.size());
  for (std::size_t w = 0; w < names.size(); ++w) sql(app, "load", {{"db", names[w]}}, windows[w]);
  sql(app, "execute", {{"db", names[0]}, {"query", "CREATE TABLE t (n INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (0)"}});
  for (std::size_t w = 1; w < names.size(); ++w) {
    send_call(app, 5000 + static_cast<int>(w), "execute",
              {{"db", names[w]}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {w}}}, windows[w]);
  }
  // Let the writers reach the lock wait (the answers are the same either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sql(app, "execute", {{"db", names[0]}, {"query", "COMMIT"}}), json::parse("[0,1]"));
  for (std::size_t w = 1; w < names.size(); ++w) {
    json answer = answer_of(app, 5000 + static_cast<int>(w));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"][0], 1) << answer.dump();
  }
  EXPECT_EQ(sql(app, "select", {{"db", names[0]}, {"query", "SELECT count(*) AS n, sum(n) AS s FROM t"}}),
            json::parse(R"([{"n":9,"s":36}])"));
  EXPECT_EQ(app.finish(), 0);
}

// At the end of input every statement still running is answered as
// interrupted before the process ends: endless ones, and sorts that spend
// long stretches where SQLite looks at no interrupt.
TEST(SqlThreadsTest, EndOfInputAnswersEveryRunningStatementInterrupted) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  constexpr int kDatabases = 16;
  // Two million keys of 100 bytes, sorted through temporary files: far
  // longer than the second the exit gives.
  const std::string sort =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) "
      "SELECT x FROM c ORDER BY printf('%.100c', 'k') || randomblob(8) LIMIT 1";
  for (int n = 0; n < kDatabases; ++n) sql(app, "load", {{"db", name_of(n)}});
  for (int n = 0; n < kDatabases; ++n) send_call(app, 6000 + n, "select", {{"db", name_of(n)}, {"query", n % 2 ? sort : kEndless}});
  // A queued statement behind each running one.
  for (int n = 0; n < kDatabases; ++n) send_call(app, 7000 + n, "execute", {{"db", name_of(n)}, {"query", "SELECT 1"}});
  EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
  EXPECT_EQ(app.finish(), 0);
  for (int id = 6000; id < 6000 + kDatabases; ++id) {
    ASSERT_TRUE(answered(app, id)) << id;
    EXPECT_EQ(answer_of(app, id)["error"], kInterrupted) << id;
  }
  // The queued ones ran or were answered as interrupted.
  for (int id = 7000; id < 7000 + kDatabases; ++id) ASSERT_TRUE(answered(app, id)) << id;
}

// A connection lives while a window that loaded it does: a load from a
// window that is gone (or never was) is refused and leaves no connection,
// while loads from open windows work as before.
TEST(SqlThreadsTest, ALoadFromAWindowThatIsGoneIsRefusedAndOneFromAnOpenWindowWorks) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  for (const char* path : {"/notes/1", "/notes/2"}) {
    auto opened = app.call("open_focus_window", {{"path", path}, {"title", "Notes"}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
  }
  app.send({{"window_event", {{"window", "focus-0"}, {"event", "close_requested"}}}});
  auto closed = app.read_until([](const auto& line) { return line.contains("window_event"); });
  ASSERT_EQ(closed["prevented"], false) << closed.dump();
  struct Case {
    const char* window;
    bool open;
  };
  for (const Case& c : std::vector<Case>{{"focus-0", false}, {"focus-9", false}, {"focus-1", true}, {"main", true}}) {
    const std::string db = std::string("sqlite:") + c.window + ".db";
    // More loads than databases may be open: refused ones hold no place.
    for (int n = 0; n < (c.open ? 1 : 70); ++n) {
      auto load = app.call("plugin:sql|load", {{"db", db}}, c.window);
      if (c.open) {
        EXPECT_EQ(load["value"], db) << load.dump();
      } else {
        EXPECT_EQ(load["error"],
                  std::string("the window ") + c.window + " is gone: a database is loaded only for an open window");
      }
    }
    auto select = app.call("plugin:sql|select", {{"db", db}, {"query", "SELECT 1 AS ok"}}, c.window);
    if (c.open) {
      EXPECT_EQ(select["value"], json::parse(R"([{"ok":1}])")) << c.window;
    } else {
      EXPECT_EQ(select["error"], "database " + db + " not loaded") << c.window;
    }
  }
  // The open window's database closes with it.
  app.send({{"window_event", {{"window", "focus-1"}, {"event", "close_requested"}}}});
  app.read_until([](const auto& line) { return line.contains("window_event"); });
  EXPECT_EQ(app.call("plugin:sql|select", {{"db", "sqlite:focus-1.db"}, {"query", "SELECT 1"}})["error"],
            "database sqlite:focus-1.db not loaded");
  EXPECT_EQ(sql(app, "select", {{"db", "sqlite:main.db"}, {"query", "SELECT 1 AS ok"}}), json::parse(R"([{"ok":1}])"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace sql_threads
