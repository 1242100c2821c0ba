// The SQL facility through the headless application: round trips with bound
// values, full-text search, JSON, and connections used at once.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"

using nlohmann::json;
using quorlin::testing::HeadlessProcess;

namespace {

// Sends one plugin:sql command as the given window, "main" unless named, and returns the answer's
// "value". A failed answer is recorded with EXPECT rather than ASSERT, so the test keeps running,
// and the message shows the command, its arguments and the whole answer.
json sql(HeadlessProcess& app, const std::string& command, const json& args, const std::string& window = "main") {
  auto answer = app.call("plugin:sql|" + command, args, window);
  EXPECT_EQ(answer["ok"], true) << command << " " << args.dump() << ": " << answer.dump();
  return answer["value"];
}

}  // namespace

// A single process carries the whole test, so each later step sees the tables, rows and files the
// earlier steps left.
TEST(SqlFacilityTest, RoundTripsWithBoundValuesFullTextAndJson) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:notes/notes.db";
  // Load answers with the database string it was given. The file then appears at
  // root/data/notes/notes.db, so the path after "sqlite:" is read below the data folder, and the
  // "notes" subfolder is made as needed.
  EXPECT_EQ(sql(app, "load", {{"db", db}}), db);
  EXPECT_TRUE(std::filesystem::exists(app.root() / "data" / "notes" / "notes.db"));
  // The _quorlin_migrations table exists straight after load, before this test has created
  // anything.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT name FROM sqlite_master WHERE name = '_quorlin_migrations'"}}),
            json::parse(R"([{"name":"_quorlin_migrations"}])"));

  // One execute call can hold several statements separated by semicolons; both tables are made
  // here.
  sql(app, "execute",
      {{"db", db},
       {"query",
        "CREATE TABLE note (id INTEGER PRIMARY KEY, title TEXT, body TEXT, meta TEXT, score REAL, data BLOB);"
        "CREATE VIRTUAL TABLE note_fts USING fts5(title, body);"}});
  // Values are bound, never spliced: a quote or a statement in a value is data.
  const std::string tricky = "Robert'); DROP TABLE note; --";
  // The answer reads as [rows affected, id of the inserted row]: [1,1] here and [1,2] for the next
  // insert. The nested object is bound to meta so that json_each and json_extract can read it
  // later.
  EXPECT_EQ(sql(app, "execute",
                {{"db", db},
                 {"query", "INSERT INTO note (title, body, meta, score) VALUES ($1, $2, $3, $4)"},
                 {"values", {tricky, "quarterly planning notes", {{"tags", {"plan", "q3"}}, {"pinned", true}}, 2.5}}}),
            json::parse("[1,1]"));
  // Bare "?" placeholders bind in order, and a JSON null binds NULL, so this note's score is NULL.
  EXPECT_EQ(sql(app, "execute",
                {{"db", db},
                 {"query", "INSERT INTO note (title, body, meta, score) VALUES (?, ?, ?, ?)"},
                 {"values", {"Groceries", "milk and bread", {{"tags", {"home"}}}, nullptr}}}),
            json::parse("[1,2]"));
  // Copies both notes into the full-text index, keeping the same ids as rowids.
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO note_fts (rowid, title, body) SELECT id, title, body FROM note"}});

  // The tricky title comes back unchanged and the note table still exists, which shows the value
  // was bound as data. The data column was never set and reads null.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT id, title, score, data FROM note WHERE title = $1"}, {"values", {tricky}}}),
            json::parse(R"([{"id":1,"title":")" + tricky + R"(","score":2.5,"data":null}])"));
  // Only note 1's body holds "planning", so exactly one rowid matches the bound search term.
  EXPECT_EQ(sql(app, "select",
                {{"db", db}, {"query", "SELECT rowid FROM note_fts WHERE note_fts MATCH $1 ORDER BY rank"}, {"values", {"planning"}}}),
            json::parse(R"([{"rowid":1}])"));
  // Note 1 has pinned true, so json_extract gives 1 and only its tag equal to $1 passes: "q3", not
  // "plan". Note 2 has no pinned key, so NULL IS NOT 1 holds and all of its tags pass: "home".
  EXPECT_EQ(sql(app, "select",
                {{"db", db},
                 {"query", "SELECT n.id, t.value AS tag FROM note n, json_each(n.meta, '$.tags') t "
                           "WHERE json_extract(n.meta, '$.pinned') IS NOT 1 OR t.value = $1 ORDER BY n.id, tag"},
                 {"values", {"q3"}}}),
            json::parse(R"([{"id":1,"tag":"q3"},{"id":2,"tag":"home"}])"));
  // Window functions and R*Tree are there too.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT id, row_number() OVER (ORDER BY id DESC) AS r FROM note ORDER BY id"}}),
            json::parse(R"([{"id":1,"r":2},{"id":2,"r":1}])"));
  // Creating an rtree table only has to succeed; nothing is read back from it.
  sql(app, "execute", {{"db", db}, {"query", "CREATE VIRTUAL TABLE box USING rtree(id, x0, x1)"}});
  // Parameters bind by number, not by where they appear: $1=2 selects the row and $2=7 is the new
  // score, so one row changes.
  EXPECT_EQ(sql(app, "execute", {{"db", db}, {"query", "UPDATE note SET score = $2 WHERE id = $1"}, {"values", {2, 7}}})[0],
            1);
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT score FROM note WHERE id = 2"}}), json::parse(R"([{"score":7}])"));

  // Errors: SQL, missing values, named parameters, other files.
  for (const auto& [args, error] : std::vector<std::pair<json, std::string>>{
           {{{"db", db}, {"query", "SELECT * FROM missing"}}, "error returned from database: no such table: missing"},
           {{{"db", db}, {"query", "SELECT $2"}, {"values", {1}}}, "no value for parameter $2"},
           {{{"db", db}, {"query", "SELECT :name"}, {"values", {1}}}, "unsupported parameter :name"},
           {{{"db", db}, {"query", "ATTACH DATABASE '/tmp/elsewhere.db' AS x"}}, "error returned from database: not authorized"},
           {{{"db", db}, {"query", "SELECT 1; ATTACH DATABASE '/tmp/elsewhere.db' AS x"}}, "error returned from database: not authorized"},
           {{{"db", db}, {"query", "VACUUM INTO '/tmp/elsewhere.db'"}}, "error returned from database: authorization denied"},
           {{{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}, "database sqlite:other.db not loaded"},
       }) {
    // The failing cases call app.call directly rather than through sql(), since an ok answer is
    // the one that would be wrong.
    auto answer = app.call("plugin:sql|select", args);
    EXPECT_EQ(answer["ok"], false) << args.dump();
    // rfind(error, 0) == 0 holds only when the error text begins with the expected words, so extra
    // detail after them still passes.
    EXPECT_EQ(answer["error"].get<std::string>().rfind(error, 0), 0u) << answer.dump();
  }
  // ATTACH and VACUUM INTO were refused, so no file was written outside the data folder, even for
  // ATTACH placed after an allowed statement.
  EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere.db"));
  // A plain VACUUM, which rewrites the loaded file in place, is still allowed.
  sql(app, "execute", {{"db", db}, {"query", "VACUUM"}});

  // Databases stay below the data folder.
  std::filesystem::create_directories(app.root() / "data");
  // The link "up" inside data points back at the root, so "sqlite:up/escape.db" would reach
  // outside the data folder if links were followed.
  std::filesystem::create_symlink(app.root(), app.root() / "data" / "up");
  // Each name is refused: parent steps, an absolute path, steps hidden after a folder, the link,
  // an empty path, another scheme, and a URI with options.
  for (const std::string bad : {"sqlite:../escape.db", "sqlite:/tmp/escape.db", "sqlite:a/../../escape.db",
                                "sqlite:up/escape.db", "sqlite:", "postgres://localhost/db", "sqlite:file:x.db?mode=rwc"}) {
    auto answer = app.call("plugin:sql|load", {{"db", bad}});
    EXPECT_EQ(answer["ok"], false) << bad;
  }
  // No refused load left a file one level above the data folder.
  EXPECT_FALSE(std::filesystem::exists(app.root() / "escape.db"));

  // Closing a loaded database answers true.
  EXPECT_EQ(sql(app, "close", {{"db", db}}), true);
  // Once closed, the database answers with an exact "not loaded" error instead of running the
  // query.
  EXPECT_EQ(app.call("plugin:sql|select", {{"db", db}, {"query", "SELECT 1"}})["error"], "database " + db.get<std::string>() + " not loaded");
  // Reopened, the data is still there.
  sql(app, "load", {{"db", db}});
  // Both rows written before the close are read back from the file after it is loaded again.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT count(*) AS n FROM note"}}), json::parse(R"([{"n":2}])"));
  // Close without a db answers true the first time; the second time, with nothing left loaded, it
  // answers false.
  EXPECT_EQ(sql(app, "close", json::object()), true);
  EXPECT_EQ(sql(app, "close", json::object()), false);
}

// Two windows, each with its own database file, keep up a stream of writes at the same time.
TEST(SqlFacilityTest, TwoConnectionsFromTwoWindowsAtOnce) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // A database is loaded for an open window: both are open.
  ASSERT_EQ(app.call("open_settings_window")["ok"], true);
  // Each window loads a different file, so the two connections never share a table.
  const std::vector<std::pair<std::string, std::string>> sides = {{"main", "sqlite:a.db"}, {"settings", "sqlite:b.db"}};
  for (const auto& [window, db] : sides) {
    sql(app, "load", {{"db", db}}, window);
    // Each table is created by the window that loaded its database.
    sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (window TEXT, n INTEGER)"}}, window);
  }
  // Both windows queue their statements without waiting for answers; each
  // connection's worker runs its own in order.
  constexpr int kRows = 200;
  // Ids from 100000 up mark the queued inserts so that their answers can be counted at the end.
  int id = 100000;
  // Sends 200 rounds, each with one insert per window, interleaving the two windows; app.send does
  // not wait for answers.
  for (int n = 0; n < kRows; ++n) {
    for (const auto& [window, db] : sides) {
      app.send({{"id", id++},
                {"invoke", "plugin:sql|execute"},
                {"window", window},
                {"args", {{"db", db}, {"query", "INSERT INTO t VALUES ($1, $2)"}, {"values", {window, n}}}}});
    }
  }
  // Each select queues behind its connection's inserts. Expected: c = 200 and s = 0+1+…+199 =
  // 200·199/2 = 19900.
  for (const auto& [window, db] : sides) {
    EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT window, count(*) AS c, sum(n) AS s FROM t GROUP BY window"}}, window),
              json::parse(R"([{"window":")" + window + R"(","c":)" + std::to_string(kRows) + R"(,"s":)" +
                          std::to_string(kRows * (kRows - 1) / 2) + "}]"));
  }
  // After finish, seen() holds the lines the process sent back, among them the answers to the
  // queued inserts.
  app.finish();
  int answered = 0;
  // Counts only answers whose id is at or above 100000 and whose ok is true; all 2·200 = 400 must
  // have come back ok.
  for (const auto& l : app.seen()) answered += l.contains("id") && l["id"].get<int>() >= 100000 && l["ok"] == true;
  EXPECT_EQ(answered, 2 * kRows);
}

// Ordinary database set-up code runs as it does on SQLite, and indexes kept
// by triggers (external-content full-text search, R*Tree, FTS4) are written
// and found.
TEST(SqlFacilityTest, SetUpPragmasAndIndexesKeptByTriggersWorkAsInSqlite) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:app.db";
  sql(app, "load", {{"db", db}});
  // Setters that return nothing expect []. Reads return SQLite's numeric codes: synchronous NORMAL
  // reads back as 1, temp_store MEMORY as 2.
  const std::vector<std::pair<std::string, std::string>> setup = {
      {"PRAGMA journal_mode = WAL", R"([{"journal_mode":"wal"}])"},
      {"PRAGMA synchronous = NORMAL", "[]"},
      {"PRAGMA busy_timeout = 5000", R"([{"timeout":5000}])"},
      {"PRAGMA temp_store = MEMORY", "[]"},
      {"PRAGMA cache_size = -20000", "[]"},
      {"PRAGMA mmap_size = 268435456", R"([{"mmap_size":268435456}])"},
      {"PRAGMA foreign_keys = ON", "[]"},
      {"PRAGMA synchronous", R"([{"synchronous":1}])"},
      {"PRAGMA busy_timeout", R"([{"timeout":5000}])"},
      {"PRAGMA temp_store", R"([{"temp_store":2}])"},
      {"PRAGMA cache_size", R"([{"cache_size":-20000}])"},
      {"PRAGMA recursive_triggers = ON", "[]"},
      {"PRAGMA case_sensitive_like = ON", "[]"},
      {"PRAGMA locking_mode = NORMAL", R"([{"locking_mode":"normal"}])"},
      {"PRAGMA journal_mode = DELETE", R"([{"journal_mode":"delete"}])"},
      {"PRAGMA journal_mode = TRUNCATE", R"([{"journal_mode":"truncate"}])"},
      {"PRAGMA journal_mode = PERSIST", R"([{"journal_mode":"persist"}])"},
      {"PRAGMA journal_mode = WAL", R"([{"journal_mode":"wal"}])"},
      {"PRAGMA synchronous = EXTRA", "[]"},
      {"PRAGMA synchronous = FULL", "[]"},
      {"PRAGMA trusted_schema", R"([{"trusted_schema":1}])"},
  };
  for (const auto& [query, rows] : setup) {
    EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", query}}), json::parse(rows)) << query;
  }
  // The read-only lists answer.
  for (const char* list : {"database_list", "compile_options", "function_list", "pragma_list", "collation_list",
                           "module_list"}) {
    // These lists are only required to return at least one row, since their contents vary with the
    // SQLite build.
    EXPECT_FALSE(sql(app, "select", {{"db", db}, {"query", std::string("PRAGMA ") + list}}).empty()) << list;
  }

  // Each index is kept by an AFTER INSERT trigger, so rows reach the index only through the
  // trigger.
  sql(app, "execute",
      {{"db", db},
       {"query",
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE VIRTUAL TABLE docs USING fts5(body, content='notes', content_rowid='id');"
        "CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN INSERT INTO docs (rowid, body) VALUES (new.id, new.body); END;"
        "CREATE TABLE shapes (id INTEGER PRIMARY KEY, x0 REAL, x1 REAL);"
        "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);"
        "CREATE TRIGGER shapes_ai AFTER INSERT ON shapes BEGIN INSERT INTO boxes VALUES (new.id, new.x0, new.x1); END;"
        "CREATE TABLE memos (id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE VIRTUAL TABLE memos_fts USING fts4(body);"
        "CREATE TRIGGER memos_ai AFTER INSERT ON memos BEGIN INSERT INTO memos_fts (docid, body) VALUES (new.id, new.body); END;"}});
  // The inserts name only the base tables; the triggers must fill docs, boxes and memos_fts.
  sql(app, "execute",
      {{"db", db},
       {"query",
        "INSERT INTO notes (body) VALUES ('quarterly planning'), ('groceries');"
        "INSERT INTO shapes (x0, x1) VALUES (0, 10), (20, 30);"
        "INSERT INTO memos (body) VALUES ('call the plumber')"}});
  // Note 1 holds "planning"; the point 25 lies inside shape 2 (20 to 30) but not shape 1 (0 to
  // 10); memo 1 holds "plumber".
  const std::vector<std::pair<std::string, std::string>> found = {
      {"SELECT rowid FROM docs WHERE docs MATCH 'planning'", R"([{"rowid":1}])"},
      {"SELECT id FROM boxes WHERE x0 <= 25 AND x1 >= 25", R"([{"id":2}])"},
      {"SELECT docid FROM memos_fts WHERE memos_fts MATCH 'plumber'", R"([{"docid":1}])"},
  };
  for (const auto& [query, rows] : found) {
    EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", query}}), json::parse(rows)) << query;
  }
  // Expects finish to report 0 after all the setup work.
  EXPECT_EQ(app.finish(), 0);
}

// Bound values as SQLite reads the same numbers in a statement's text: an
// integer beyond the 64-bit signed range is REAL, never wrapped; a bare "?"
// takes the number SQLite gives it (one more than the largest so far).
TEST(SqlFacilityTest, BoundValuesAndParameterNumbersAreSqlites) {
  // Bound numbers should get the same type as the same numbers written in SQL text.
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:values.db";
  sql(app, "load", {{"db", db}});
  struct Case {
    std::string query;
    json values;
    std::string rows;
  };
  // 9223372036854775807 (2^63−1) and −2^63 stay integers, while one step past either end turns
  // into a real. In "?3, ?, ?1" the bare "?" follows the largest number so far, 3, takes 4 and
  // reads "4th". In "$1, ?" it takes 2.
  const std::vector<Case> cases = {
      {"SELECT typeof($1) AS t, $1 AS v", json::parse("[10000000000000000000]"), R"([{"t":"real","v":1e19}])"},
      {"SELECT typeof($1) AS t, $1 AS v", json::parse("[18446744073709551615]"), R"([{"t":"real","v":1.8446744073709552e19}])"},
      {"SELECT typeof($1) AS t, $1 AS v", json::parse("[9223372036854775808]"), R"([{"t":"real","v":9.223372036854776e18}])"},
      {"SELECT typeof($1) AS t, $1 AS v", json::parse("[9223372036854775807]"), R"([{"t":"integer","v":9223372036854775807}])"},
      {"SELECT typeof($1) AS t, $1 AS v", json::parse("[-9223372036854775808]"), R"([{"t":"integer","v":-9223372036854775808}])"},
      {"SELECT typeof($1) AS t, $1 AS v", json::parse("[-9223372036854775809]"), R"([{"t":"real","v":-9.223372036854776e18}])"},
      {"SELECT $1 AS a, ? AS b", json::parse(R"(["first","second"])"), R"([{"a":"first","b":"second"}])"},
      {"SELECT ? AS a, ? AS b", json::parse(R"(["first","second"])"), R"([{"a":"first","b":"second"}])"},
      {"SELECT ?3 AS c, ? AS d, ?1 AS a", json::parse(R"(["1st","2nd","3rd","4th"])"), R"([{"c":"3rd","d":"4th","a":"1st"}])"},
  };
  // Every case binds its values to a select and compares the result rows exactly.
  for (const Case& c : cases) {
    EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", c.query}, {"values", c.values}}), json::parse(c.rows))
        << c.query << " " << c.values.dump();
  }
  EXPECT_EQ(app.finish(), 0);
}

// rowsAffected counts the rows each statement of the call changed itself,
// as sqlite3_changes() does: not the rows its triggers, full-text index or
// foreign-key cascades wrote, and nothing for statements that write no rows.
TEST(SqlFacilityTest, RowsAffectedCountsWhatTheStatementsChangedThemselves) {
  // Counts rows affected per call, leaving out rows written by triggers, the full-text index or
  // cascades.
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:counts.db";
  sql(app, "load", {{"db", db}});
  sql(app, "execute",
      {{"db", db},
       {"query",
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE audit (what TEXT);"
        "CREATE TRIGGER item_ai AFTER INSERT ON item BEGIN"
        " INSERT INTO audit VALUES ('one'); INSERT INTO audit VALUES ('two'); END;"
        "CREATE TABLE doc (id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE VIRTUAL TABLE doc_fts USING fts5(body, content='doc', content_rowid='id');"
        "CREATE TRIGGER doc_ai AFTER INSERT ON doc BEGIN INSERT INTO doc_fts (rowid, body) VALUES (new.id, new.body); END;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent (id) ON DELETE CASCADE);"
        "INSERT INTO parent VALUES (1), (2);"
        "INSERT INTO child VALUES (1, 1), (2, 1);"
        "CREATE VIEW names AS SELECT name FROM item;"
        "CREATE TRIGGER names_ii INSTEAD OF INSERT ON names BEGIN INSERT INTO item (name) VALUES (new.name); END;"}});
  // In the UPDATE case, items 2, 3 and 4 (b, c, d) match id > 1, giving 3, and deleting id 4 adds
  // 1, for 4. In the case after it, only the insert of 'f' changes a row, so the total is 1.
  const std::vector<std::pair<std::string, int>> cases = {
      {"INSERT INTO item (name) VALUES ('a')", 1},               // its trigger writes 2 audit rows
      {"INSERT INTO doc (body) VALUES ('full text')", 1},        // kept in an FTS5 index by a trigger
      {"DELETE FROM parent WHERE id = 1", 1},                    // cascades to 2 children
      {"INSERT INTO item (name) VALUES ('b'); INSERT INTO item (name) VALUES ('c'), ('d')", 3},
      {"UPDATE item SET name = 'e' WHERE id > 1; DELETE FROM item WHERE id = 4", 4},
      {"INSERT INTO item (name) VALUES ('f'); SELECT 1; CREATE TABLE other (x); UPDATE item SET name = 'g' WHERE 0", 1},
      {"SELECT count(*) FROM item", 0},
      {"INSERT INTO names VALUES ('h')", 0},  // a view: SQLite counts none
  };
  // Index 0 of each execute answer is its rows-affected count.
  for (const auto& [query, affected] : cases) {
    EXPECT_EQ(sql(app, "execute", {{"db", db}, {"query", query}})[0], affected) << query;
  }
  // Six item inserts fire item_ai (a, b, c, d, f, and h through the view's trigger), each writing
  // 2 audit rows: 12. Deleting parent 1 cascaded to both children: 0 left.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT (SELECT count(*) FROM audit) AS audit, (SELECT count(*) FROM child) AS child"}}),
            json::parse(R"([{"audit":12,"child":0}])"));
  EXPECT_EQ(app.finish(), 0);
}

// A call that fails inside a transaction it opened itself rolls it back, so
// later calls answered ok are not lost with it; a transaction an earlier call
// opened stays open across another call's failure, as in SQLite.
TEST(SqlFacilityTest, AFailedCallLeavesNoTransactionOfItsOwnOpen) {
  // Transactions opened inside a failing call, and transactions opened by an earlier call.
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:tx.db";
  sql(app, "load", {{"db", db}});
  sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (v TEXT UNIQUE)"}});
  const std::string rolled_back = "; the transaction this call began was rolled back";
  // Both forms, BEGIN and SAVEPOINT, fail on the second 'in' while their own transaction is open.
  for (const std::string& query : {
           std::string("BEGIN; INSERT INTO t VALUES ('in'); INSERT INTO t VALUES ('in'); COMMIT"),
           std::string("SAVEPOINT s; INSERT INTO t VALUES ('in'); INSERT INTO t VALUES ('in'); RELEASE s"),
       }) {
    auto failed = app.call("plugin:sql|execute", {{"db", db}, {"query", query}});
    EXPECT_EQ(failed["ok"], false) << query;
    // The error is SQLite's text with the rollback note appended; the first 'in' is gone, as the
    // final select shows.
    EXPECT_EQ(failed["error"], "error returned from database: UNIQUE constraint failed: t.v" + rolled_back) << query;
    // A later insert succeeds and, with no leftover transaction, is written for good.
    EXPECT_EQ(sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('after')"}})[0], 1);
    // Removes 'after' so the next form starts from the same table.
    sql(app, "execute", {{"db", db}, {"query", "DELETE FROM t WHERE v = 'after'"}});
  }
  // Written outside any transaction; the duplicate below fails with SQLite's text alone.
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('kept')"}});
  // A failure outside any transaction has nothing to roll back: its text is SQLite's.
  EXPECT_EQ(app.call("plugin:sql|execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('kept')"}})["error"],
            "error returned from database: UNIQUE constraint failed: t.v");

  // The page's own transaction across calls: another call's failure leaves
  // it open, and its COMMIT commits the writes before and after.
  sql(app, "execute", {{"db", db}, {"query", "BEGIN"}});
  // Runs inside the transaction that the previous call opened with BEGIN.
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('one')"}});
  // The duplicate fails, but the transaction from the earlier call stays open.
  EXPECT_EQ(app.call("plugin:sql|execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('one')"}})["error"],
            "error returned from database: UNIQUE constraint failed: t.v");
  sql(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('two')"}});
  // The COMMIT writes both 'one' and 'two'.
  sql(app, "execute", {{"db", db}, {"query", "COMMIT"}});

  // Closing and loading again makes the select read what was stored in the file.
  sql(app, "close", {{"db", db}});
  sql(app, "load", {{"db", db}});
  // Only 'kept', 'one' and 'two' remain; the rolled-back 'in' rows and the deleted 'after' rows
  // are absent.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT v FROM t ORDER BY v"}}),
            json::parse(R"([{"v":"kept"},{"v":"one"},{"v":"two"}])"));
}
