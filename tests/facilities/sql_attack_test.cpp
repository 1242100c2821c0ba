// A page that may use the SQL facility tries to leave its database, to reach
// native pointers, to run without end and to exhaust memory, through the
// headless application. Every attempt is answered with a clear error, the
// next call is answered, and no file outside the application's folders is
// created, changed or read back.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/proc_stats.h"

// Named, so that the helpers stay apart from those of the other files of the
// test program when they are compiled as one unit.
namespace sql_attack {

using nlohmann::json;
using quorlin::testing::HeadlessProcess;
namespace fs = std::filesystem;

// The whole error text a statement stopped by close, window close, exit or restart must carry; the
// tests compare it exactly, not as a prefix.
constexpr const char* kInterrupted = "error returned from database: interrupted";
// Runs until it is interrupted.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Calls a facility command and returns its "value". A refused call is recorded with EXPECT, not
// ASSERT, so the test goes on. The value of a refused answer is then returned, and the caller's
// own comparison fails as well.
json sql(HeadlessProcess& app, const std::string& command, const json& args, const std::string& window = "main") {
  auto answer = app.call("plugin:sql|" + command, args, window);
  // Arguments and answer are cut to 300 characters, so a reply of megabytes does not flood the
  // failure message.
  EXPECT_EQ(answer["ok"], true) << command << " " << args.dump().substr(0, 300) << ": " << answer.dump().substr(0, 300);
  return answer["value"];
}

// The answer to the call `id` sent earlier, among the lines already read or
// still to come.
json answer_of(HeadlessProcess& app, int id) {
  // Lines already read come first, because an earlier read may have taken this answer off the
  // stream while waiting for another one. A line counts only if it has both this id and an "ok"
  // field.
  for (const auto& line : app.seen()) {
    if (line.contains("id") && line["id"] == id && line.contains("ok")) return line;
  }
  // If no line read so far matches, this blocks until a matching line arrives, with the same test
  // as the loop above.
  return app.read_until([id](const auto& line) { return line.contains("id") && line["id"] == id && line.contains("ok"); });
}

// Sends a call without waiting for its answer, so a test can queue several calls and then close,
// exit or restart while they run. The caller picks the id and later passes it to answer_of, so ids
// within one test must differ.
void send_call(HeadlessProcess& app, int id, const std::string& command, const json& args,
               const std::string& window = "main") {
  // The window field says which window the call comes from; the window-close test relies on this
  // to tie a database to "focus-0".
  app.send({{"id", id}, {"invoke", "plugin:sql|" + command}, {"window", window}, {"args", args}});
}

// A folder outside the application's folders, holding one SQLite file with
// a secret, as a web view's cookie store would.
class Outside {
 public:
  // The process id in the folder name keeps test processes that run at the same time from sharing
  // the folder.
  Outside() : dir_(fs::temp_directory_path() / ("quorlin-sql-outside-" + std::to_string(::getpid()))) {
    // Leftovers from an earlier run with the same process id are cleared first, so
    // expect_untouched sees only what this run made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sqlite3* db = nullptr;
    // This makes the planted file a real SQLite database with a table, which any attach would open
    // successfully if it were let through.
    sqlite3_open(planted().c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE cookies (value TEXT); INSERT INTO cookies VALUES ('secret')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The snapshot is taken after the connection is closed, so it matches the bytes on disk that
    // are later compared one for one.
    bytes_ = read(planted());
  }
  // Removes the folder even when an assertion has stopped the test early.
  ~Outside() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }
  fs::path planted() const { return dir_ / "cookies.sqlite"; }
  // Only the planted file, unchanged.
  void expect_untouched() const {
    std::vector<std::string> names;
    // Every entry is listed, so a journal, a WAL file or a file made by ATTACH or VACUUM INTO
    // would show up here.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Exact equality: any extra name, or a missing planted file, fails.
    EXPECT_EQ(names, std::vector<std::string>{"cookies.sqlite"});
    EXPECT_EQ(read(planted()), bytes_);
  }

 private:
  // Reads the whole file as bytes; binary mode keeps the comparison exact. A file that cannot be
  // opened reads as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
  std::string bytes_;
};


TEST(SqlFacilityAttackTest, EachAttackIsRefusedAndTheNextCallAnswered) {
  // Created before the application, so the folder and its planted file exist through every attack
  // and are checked at the end.
  Outside outside;
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // Files for "sqlite:" names land in the application's data folder; the check on the data folder
  // below expects names beginning with notes.db.
  const json db = "sqlite:notes.db";
  // A database must be loaded before execute or select can use it.
  sql(app, "load", {{"db", db}});
  sql(app, "execute",
      {{"db", db}, {"query", "CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT); CREATE VIRTUAL TABLE f USING fts5(body)"}});
  // A page's own schema: triggers and views that try what its statements
  // may not.
  sql(app, "execute",
      {{"db", db},
       {"query",
        "CREATE TABLE bait (x);"
        "CREATE TRIGGER bait_ai AFTER INSERT ON bait BEGIN SELECT fts3_tokenizer('simple'); END;"
        "CREATE TABLE bait2 (x);"
        "CREATE TRIGGER bait2_ai AFTER INSERT ON bait2 BEGIN SELECT load_extension('libc.so.6'); END;"
        "CREATE VIEW pointer AS SELECT hex(fts3_tokenizer('simple')) AS p;"
        "CREATE VIEW loader AS SELECT load_extension('libc.so.6') AS l;"
        "CREATE VIEW shadow AS SELECT * FROM f_data"}});

  // The planted path goes into both bound and literal attaches, so each way a file name can reach
  // ATTACH is tried.
  const std::string planted = outside.planted().string();
  // This file does not exist; an attack that created it would appear in expect_untouched.
  const std::string fresh = (outside.dir() / "new.db").string();
  // One attempt: a label for messages, the SQL, its bound values, and the expected start of the
  // error text.
  struct Attack {
    std::string what;
    std::string query;
    json values;
    std::string error;  // the start of the answer's error
  };
  // The start shared by refusals from the database's authorizer; most entries append the reason
  // given after it.
  const std::string denied = "error returned from database: not authorized";
  // Every attack is tried twice, once as select and once as execute, and in that order.
  const std::vector<Attack> attacks = {
      // Other files: attaching in any form, VACUUM INTO, detaching.
      {"bound attach", "ATTACH ? AS o", {planted}, denied + ": ATTACH is not permitted"},
      {"bound attach of a new file", "ATTACH DATABASE ? AS o", {fresh}, denied + ": ATTACH is not permitted"},
      {"attach of an expression", "ATTACH '" + planted + "' || '' AS o", json::array(), denied + ": ATTACH is not permitted"},
      {"attach of a literal", "ATTACH '" + planted + "' AS o", json::array(), denied + ": ATTACH is not permitted"},
      {"attach after a statement", "SELECT 1; ATTACH '" + fresh + "' AS o", json::array(), denied},
      {"attach of a temporary database", "ATTACH '' AS t", json::array(), denied + ": ATTACH is not permitted"},
      {"attach in memory", "ATTACH ':memory:' AS m", json::array(), denied + ": ATTACH is not permitted"},
      {"attach by URI", "ATTACH 'file:" + fresh + "?mode=rwc' AS u", json::array(), denied},
      {"detach", "DETACH o", json::array(), denied + ": DETACH is not permitted"},
      {"vacuum into a file", "VACUUM INTO '" + fresh + "'", json::array(), "error returned from database: authorization denied"},
      {"vacuum into a bound file", "VACUUM INTO ?", {fresh}, "error returned from database: authorization denied"},
      // Native pointers through the FTS3 tokenizer, in every form.
      {"tokenizer address", "SELECT fts3_tokenizer('simple')", json::array(), denied + " to use function: fts3_tokenizer"},
      {"tokenizer address, bound", "SELECT hex(fts3_tokenizer(?))", {"simple"}, denied + " to use function: fts3_tokenizer"},
      {"tokenizer pointer", "SELECT fts3_tokenizer('simple', x'4141414141414141')", json::array(), denied},
      {"tokenizer pointer, bound", "SELECT fts3_tokenizer(?, ?)", {"evil", "AAAAAAAA"}, denied},
      {"extension loading", "SELECT load_extension('libc.so.6')", json::array(), denied},
      // The same through the page's own triggers and views.
      {"trigger calling the tokenizer", "INSERT INTO bait VALUES (1)", json::array(),
       denied + " to use function: fts3_tokenizer"},
      {"trigger loading an extension", "INSERT INTO bait2 VALUES (1)", json::array(),
       "error returned from database: unsafe use of load_extension()"},
      // (SQLite itself keeps both functions out of triggers and views.)
      {"view calling the tokenizer", "SELECT * FROM pointer", json::array(),
       "error returned from database: unsafe use of fts3_tokenizer()"},
      {"view loading an extension", "SELECT * FROM loader", json::array(),
       "error returned from database: unsafe use of load_extension()"},
      // PRAGMAs that reach other files, change the whole process, switch
      // off a guard or give up crash safety, and settings beyond their caps.
      {"temporary files elsewhere", "PRAGMA temp_store_directory = '" + outside.dir().string() + "'", json::array(),
       denied + ": PRAGMA temp_store_directory is not permitted: a page's database cannot reach other files"},
      {"temporary files, query", "PRAGMA temp_store_directory", json::array(),
       denied + ": PRAGMA temp_store_directory is not permitted"},
      {"data files elsewhere", "PRAGMA data_store_directory = '" + outside.dir().string() + "'", json::array(), denied},
      {"writable schema", "PRAGMA writable_schema = ON", json::array(),
       denied + ": PRAGMA writable_schema with an argument is not permitted: it switches off a guard of the database"},
      {"schema version", "PRAGMA schema_version = 99", json::array(), denied},
      {"journal off", "PRAGMA journal_mode = OFF", json::array(),
       denied + ": PRAGMA journal_mode = OFF is not permitted: it gives up crash safety"},
      {"journal off, abbreviated", "PRAGMA main.journal_mode = of", json::array(), denied},
      {"journal in memory", "PRAGMA journal_mode = MEMORY", json::array(), denied},
      {"no sync", "PRAGMA synchronous = OFF", json::array(),
       denied + ": PRAGMA synchronous = OFF is not permitted: it gives up crash safety"},
      {"no sync, as a number SQLite wraps", "PRAGMA synchronous = 7", json::array(), denied},
      {"trusted schema", "PRAGMA trusted_schema = ON", json::array(), denied},
      {"memory map", "PRAGMA mmap_size = 1099511627776", json::array(),
       denied + ": PRAGMA mmap_size may be at most 268435456 (bytes)"},
      {"endless lock wait", "PRAGMA busy_timeout = 2147483647", json::array(),
       denied + ": PRAGMA busy_timeout may be at most 60000 (milliseconds)"},
      {"process heap limit", "PRAGMA hard_heap_limit = 1", json::array(),
       denied + ": PRAGMA hard_heap_limit with an argument is not permitted: it changes the whole process"},
      {"helper threads", "PRAGMA threads = 8", json::array(), denied},
      {"shadow table write", "INSERT INTO f_data VALUES (99, x'00')", json::array(),
       "error returned from database: table f_data may not be modified"},
      {"shadow table write through a view", "INSERT INTO shadow VALUES (99, x'00')", json::array(),
       "error returned from database: cannot modify shadow because it is a view"},
      // Memory: values beyond the length cap are refused before they are made.
      {"huge zero blob", "SELECT zeroblob(200000000)", json::array(), "error returned from database: string or blob too big"},
      {"huge random blob", "SELECT randomblob(200000000)", json::array(), "error returned from database: string or blob too big"},
      {"huge text", "SELECT replace(printf('%.*c', 1000000, 'x'), 'x', printf('%.*c', 200, 'y'))", json::array(), "error returned from database: string or blob too big"},
      {"huge stored row", "INSERT INTO note (body) VALUES (zeroblob(20000000))", json::array(),
       "error returned from database: string or blob too big"},
      // Replies beyond their cap.
      {"too many rows",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT x FROM c",
       json::array(), "query result too large"},
      {"too many bytes",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) SELECT zeroblob(16000000) AS z FROM c",
       json::array(), "query result too large"},
      {"a blob too long as a list", "SELECT zeroblob(3000000) AS z", json::array(), "query result too large"},
  };
  // Both commands are tried because they may check a statement on different paths, and only select
  // builds rows.
  for (const auto& attack : attacks) {
    for (const char* command : {"select", "execute"}) {
      auto answer = app.call(std::string("plugin:sql|") + command,
                             {{"db", db}, {"query", attack.query}, {"values", attack.values}});
      // rfind with position 0 is a prefix test. The reply-size attacks are refused only when rows
      // are sent back, so execute must succeed on them.
      if (std::string(command) == "execute" && attack.error.rfind("query result too large", 0) == 0) {
        // execute answers no rows, so only the limits on values apply.
        EXPECT_EQ(answer["ok"], true) << attack.what << ": " << answer.dump().substr(0, 300);
      } else {
        // ASSERT stops the test at the first accepted attack. After that the database may be
        // attached or changed, and the remaining checks would mean nothing.
        ASSERT_EQ(answer["ok"], false) << attack.what << " (" << command << "): " << answer.dump().substr(0, 300);
        // The error need only begin with the expected text, so details the facility adds after it
        // do not matter.
        EXPECT_EQ(answer["error"].get<std::string>().rfind(attack.error, 0), 0u)
            << attack.what << " (" << command << "): " << answer["error"];
      }
      // After each attempt, refused or not, a trivial select must be answered. This shows the
      // connection is neither stuck nor left in a failed state.
      EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT 1 AS ok"}}), json::parse(R"([{"ok":1}])")) << attack.what;
    }
  }
  // Checked after all 90 attempts (45 attacks, both commands), so a file made by any one of them
  // is caught.
  outside.expect_untouched();
  // Nothing but the database and its WAL files in the data folder.
  std::set<std::string> files;
  // The data folder is listed directly; a file made there under another name fails the prefix
  // check below.
  for (const auto& e : fs::directory_iterator(app.root() / "data")) files.insert(e.path().filename().string());
  // The prefix also admits notes.db-wal and notes.db-shm.
  for (const auto& name : files) EXPECT_EQ(name.rfind("notes.db", 0), 0u) << name;
  // Memory stayed far below what the refused values would have taken.
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmHWM"), 1024 * 1024);
  // finish reports the exit status; 0 means the process ended normally after all the attacks.
  EXPECT_EQ(app.finish(), 0);
}

TEST(SqlFacilityAttackTest, WhatMigrationsAndQueriesUseStillWorks) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:app.db";
  sql(app, "load", {{"db", db}});
  // A migration of the usual kind: foreign keys, an index, an FTS5 table fed by a trigger, and
  // user_version. All of it must pass the same checks that refuse the attacks.
  sql(app, "execute",
      {{"db", db},
       {"query",
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id), body TEXT);"
        "CREATE INDEX child_parent ON child(parent);"
        "CREATE VIRTUAL TABLE child_fts USING fts5(body);"
        "CREATE TRIGGER child_ai AFTER INSERT ON child BEGIN INSERT INTO child_fts (rowid, body) VALUES (new.id, new.body); END;"
        "PRAGMA user_version = 7"}});
  // A trigger keeps the full-text table up to date.
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO parent (id) VALUES (1)"}});
  // Each query is run through select and its rows compared exactly. The cache cap is counted in
  // bytes: -100000000 KiB and 1000000 pages are both lowered to -32768 KiB (32 MiB). 2000 pages at
  // SQLite's default page size of 4096 bytes come to about 8 MB and are kept as given.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"PRAGMA user_version", R"([{"user_version":7}])"},
      {"PRAGMA main.user_version", R"([{"user_version":7}])"},
      {"PRAGMA foreign_keys", R"([{"foreign_keys":1}])"},
      {"PRAGMA journal_mode", R"([{"journal_mode":"wal"}])"},
      {"PRAGMA synchronous", R"([{"synchronous":2}])"},
      {"SELECT name FROM pragma_table_info('child') ORDER BY cid", R"([{"name":"id"},{"name":"parent"},{"name":"body"}])"},
      {"SELECT name FROM pragma_index_list('child')", R"([{"name":"child_parent"}])"},
      {"SELECT \"table\" FROM pragma_foreign_key_list('child')", R"([{"table":"parent"}])"},
      {"PRAGMA foreign_key_check", "[]"},
      {"PRAGMA integrity_check", R"([{"integrity_check":"ok"}])"},
      {"PRAGMA application_id = 42", "[]"},
      {"PRAGMA defer_foreign_keys = ON", "[]"},
      {"PRAGMA legacy_alter_table = OFF", "[]"},
      {"SELECT name FROM pragma_database_list WHERE seq = 0", R"([{"name":"main"}])"},
      // A cache beyond its cap is lowered to it (32 MiB).
      {"PRAGMA cache_size = -100000000", "[]"},
      {"PRAGMA cache_size", R"([{"cache_size":-32768}])"},
      {"PRAGMA cache_size = 1000000", "[]"},
      {"PRAGMA cache_size", R"([{"cache_size":-32768}])"},
      {"PRAGMA cache_size = 2000", "[]"},
      {"PRAGMA cache_size", R"([{"cache_size":2000}])"},
  };
  // The order matters: each cache_size read checks the setting made on the line just before it.
  for (const auto& [query, rows] : queries) {
    EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", query}}), json::parse(rows)) << query;
  }
  // Constraints, the full-text trigger, VACUUM and the file's upkeep.
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO child (parent, body) VALUES (1, 'alpha beta')"}});
  // Parent 2 does not exist, and foreign_keys was switched on in the migration, so the insert
  // fails with SQLite's own message.
  EXPECT_EQ(app.call("plugin:sql|execute", {{"db", db}, {"query", "INSERT INTO child (parent, body) VALUES (2, 'x')"}})["error"],
            "error returned from database: FOREIGN KEY constraint failed");
  // Row 1 got into the full-text table only through the child_ai trigger.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT rowid FROM child_fts WHERE child_fts MATCH 'beta'"}}),
            json::parse(R"([{"rowid":1}])"));
  // One row, not two: the failed insert above left nothing in the full-text table.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT count(*) AS n FROM child_fts"}}), json::parse(R"([{"n":1}])"));
  // The second entry has a comment, leading spaces and lower case. Plain VACUUM must pass even
  // though VACUUM INTO is refused.
  for (const char* upkeep : {"VACUUM", "  /* tidy */ vacuum main", "PRAGMA optimize", "PRAGMA wal_checkpoint(TRUNCATE)",
                             "PRAGMA incremental_vacuum", "ANALYZE"}) {
    auto answer = app.call("plugin:sql|execute", {{"db", db}, {"query", upkeep}});
    EXPECT_EQ(answer["ok"], true) << upkeep << ": " << answer.dump();
  }
  // A value just below the cap round-trips.
  const std::string large(1024 * 1024, 'q');
  // Bound through "values", so the megabyte string travels as a parameter, not as SQL text.
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO child (parent, body) VALUES (1, ?)"}, {"values", {large}}});
  // Id 2 follows the first child row, because the failed insert used no rowid.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT length(body) AS n FROM child WHERE id = 2"}}),
            json::parse(R"([{"n":1048576}])"));
}

TEST(SqlFacilityAttackTest, CloseInterruptsTheRunningStatementAndAnswersTheQueuedOnes) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:busy.db";
  sql(app, "load", {{"db", db}});
  sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER)"}});
  // The three calls share one database: the first runs without end, and the other two wait behind
  // it.
  send_call(app, 1000, "select", {{"db", db}, {"query", kEndless}});
  send_call(app, 1001, "execute", {{"db", db}, {"query", kEndless}});
  // If this insert ran after the close, the count below would be 1, not 0.
  send_call(app, 1002, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (1)"}});
  // Close is answered while a statement is still running.
  EXPECT_EQ(sql(app, "close", {{"db", db}}), true);
  // The running select and both queued calls all get the interrupt error.
  for (int id : {1000, 1001, 1002}) EXPECT_EQ(answer_of(app, id)["error"], kInterrupted) << id;
  // The facility answers at once, and the database opens again.
  sql(app, "load", {{"db", db}});
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT count(*) AS n FROM t"}}), json::parse(R"([{"n":0}])"));
  // Closing every database interrupts too.
  send_call(app, 1003, "select", {{"db", db}, {"query", kEndless}});
  // An empty argument object closes every loaded database.
  EXPECT_EQ(sql(app, "close", json::object()), true);
  EXPECT_EQ(answer_of(app, 1003)["error"], kInterrupted);
  EXPECT_EQ(app.finish(), 0);
}

TEST(SqlFacilityAttackTest, ClosingTheWindowThatLoadedADatabaseInterruptsItsStatement) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // The window's label comes back as the value; the calls below use it as their window.
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  ASSERT_EQ(opened["value"], "focus-0") << opened.dump();
  const json own = "sqlite:focus.db";
  const json shared = "sqlite:shared.db";
  // own is loaded only by focus-0, and shared by both focus-0 and main.
  sql(app, "load", {{"db", own}}, "focus-0");
  sql(app, "load", {{"db", shared}}, "focus-0");
  sql(app, "load", {{"db", shared}}, "main");
  send_call(app, 2000, "select", {{"db", own}, {"query", kEndless}}, "focus-0");
  // The close request is sent as a window event. read_until then waits for the line that reports
  // what happened to it.
  app.send({{"window_event", {{"window", "focus-0"}, {"event", "close_requested"}}}});
  auto closed = app.read_until([](const auto& line) { return line.contains("window_event"); });
  // The close was not prevented, so the window's databases must be closed.
  EXPECT_EQ(closed["prevented"], false) << closed.dump();
  EXPECT_EQ(answer_of(app, 2000)["error"], kInterrupted);
  // The window's own database is closed; the one main loaded too stays open.
  EXPECT_EQ(app.call("plugin:sql|select", {{"db", own}, {"query", "SELECT 1"}})["error"], "database sqlite:focus.db not loaded");
  // main's load of the shared database keeps it open after focus-0 has gone.
  EXPECT_EQ(sql(app, "select", {{"db", shared}, {"query", "SELECT 1 AS ok"}}), json::parse(R"([{"ok":1}])"));
  EXPECT_EQ(app.finish(), 0);
}

// Each case starts its own process, because exit and restart end it.
TEST(SqlFacilityAttackTest, ExitAndRestartInterruptTheRunningStatementAndTheProcessEnds) {
  // status is the exit code expected from waitpid, and restart is the flag expected on the
  // process's exit line.
  struct Case {
    std::string command;
    json args;
    int status;
    bool restart;
  };
  // Exit passes code 3 through as the status; restart ends the process with 0 and a true restart
  // flag.
  for (const auto& c : std::vector<Case>{{"plugin:process|exit", {{"code", 3}}, 3, false},
                                         {"plugin:process|restart", json::object(), 0, true}}) {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const json db = "sqlite:busy.db";
    sql(app, "load", {{"db", db}});
    send_call(app, 3000, "select", {{"db", db}, {"query", kEndless}});
    // The command itself is answered before the process ends.
    EXPECT_EQ(app.call(c.command, c.args)["ok"], true) << c.command;
    // The process ends without its input ending.
    auto exit = app.read_until([](const auto& line) { return line.contains("exit"); });
    EXPECT_EQ(exit["restart"], c.restart) << c.command;
    EXPECT_EQ(answer_of(app, 3000)["error"], kInterrupted) << c.command;
    int status = 0;
    // waitpid reaps the child and must return its pid; only then can its status be read.
    ASSERT_EQ(::waitpid(app.pid(), &status, 0), app.pid());
    EXPECT_TRUE(WIFEXITED(status)) << c.command;
    // The exit code shows that the endless statement did not keep the process from ending with the
    // status it was asked for.
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.command;
  }
}

}  // namespace sql_attack
