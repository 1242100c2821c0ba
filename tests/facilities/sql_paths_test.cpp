// Page database paths through the headless application: a spelling costs
// what a path costs (one longer than the system's path limit is refused
// before anything is done with it, and honest paths up to that limit open);
// a spelling that names a folder is refused and leaves nothing behind, so a
// file never gets a second connection of the same page; ":memory:" is a
// private in-memory database of each page; the names of the application's
// own state files in the data folder are no page's database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "headless_process.h"
#include "support/headless_calls.h"

// Named, so that the helpers stay apart from those of the other files of the
// test program when they are compiled as one unit.
namespace sql_paths {

namespace fs = std::filesystem;
using nlohmann::json;
using quorlin::test_support::answer_of;
using quorlin::test_support::send_call;
using quorlin::testing::HeadlessProcess;

constexpr std::size_t kPathMax = 4095;  // the system's path limit, without its NUL
constexpr std::size_t kNameMax = 255;
// What SQLite opens: a path of at most 504 bytes and a file name of at most
// 247 (room for the "-journal" it adds).
constexpr std::size_t kFilePathMax = 504;
constexpr std::size_t kFileNameMax = 247;

json sql(HeadlessProcess& app, const std::string& command, const json& args, const std::string& window = "main") {
  auto answer = app.call("plugin:sql|" + command, args, window);
  EXPECT_EQ(answer["ok"], true) << window << " " << command << " " << args.dump().substr(0, 300) << ": "
                                << answer.dump().substr(0, 300);
  return answer["value"];
}

// The error a call is answered with ("" when it was answered ok).
std::string error_of(HeadlessProcess& app, const std::string& command, const json& args,
                     const std::string& window = "main") {
  auto answer = app.call("plugin:sql|" + command, args, window);
  return answer["ok"] == true ? std::string() : answer.value("error", std::string("(no error)"));
}

std::string open_window(HeadlessProcess& app) {
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  return opened["value"].get<std::string>();
}

// Everything below `folder`, by path relative to it.
std::set<std::string> everything_below(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.insert(e.path().lexically_relative(folder).string());
  return out;
}

// A relative path of folders (names of 255 bytes) and a file (a name of at
// most 247 bytes), all named with `name`, `length` bytes long in all.
std::string long_path(std::size_t length, char name) {
  std::string path;
  while (length - path.size() > kFileNameMax)
    path += std::string(std::min(kNameMax, length - path.size() - 2), name) + "/";
  return path + std::string(length - path.size(), name);
}

// A spelling of many megabytes is refused with the system's path limit, for
// its load and its statements, without its text echoed back, while another
// window's statements are answered; a spelling of the limit's length (most
// of it "./") is its file like any other spelling, and one a byte longer is
// refused. Honest long paths work up to what SQLite opens (504 bytes with
// the data folder's, a file name of 247 bytes, folder names of 255): 64
// databases of one page, each such a path, open and answer at once, and a
// 65th is refused as any would be. A name or a path beyond is refused as
// such before any folder is made for it.
TEST(SqlPathsTest, ASpellingCostsWhatAPathCostsAndHonestLongPathsWork) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  const std::string other = open_window(app);
  sql(app, "load", {{"db", "sqlite:a.db"}}, other);

  std::string spelled = "sqlite:";
  for (int n = 0; n < 1600000; ++n) spelled += "x/../";
  spelled += "a.db";
  const std::string too_long = "database path too long: it has " + std::to_string(spelled.size() - 7) +
                               " bytes, and a path may have at most 4095 (the system's path limit)";
  for (int n = 0; n < 3; ++n)
    send_call(app, 10 + n, n == 0 ? "load" : n == 1 ? "select" : "execute", {{"db", spelled}, {"query", "SELECT 1"}});
  EXPECT_EQ(sql(app, "select", {{"db", "sqlite:a.db"}, {"query", "SELECT 1 AS one"}}, other),
            json::parse(R"([{"one":1}])"));
  for (int n = 0; n < 3; ++n) EXPECT_EQ(answer_of(app, 10 + n)["error"], too_long) << n;
  EXPECT_EQ(sql(app, "close", {{"db", spelled}}), false);

  // At the limit, spelled with "./": the same file as its short spelling.
  std::string at_limit = "sqlite:";
  while (at_limit.size() + 2 <= 7 + kPathMax - 4) at_limit += "./";
  at_limit.resize(7 + kPathMax - 4, '/');
  at_limit += "a.db";
  EXPECT_EQ(sql(app, "load", {{"db", at_limit}}), at_limit);
  sql(app, "execute", {{"db", at_limit}, {"query", "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"}});
  EXPECT_EQ(sql(app, "select", {{"db", "sqlite:a.db"}, {"query", "SELECT n FROM t"}}, other),
            json::parse(R"([{"n":1}])"));
  EXPECT_EQ(sql(app, "close", {{"db", "sqlite:a.db"}}), true);
  const std::string beyond = "sqlite:/" + at_limit.substr(7);
  EXPECT_EQ(error_of(app, "load", {{"db", beyond}}),
            "database path too long: it has 4096 bytes, and a path may have at most 4095 (the system's path limit)");

  // 64 long honest paths of one page, each its own file.
  EXPECT_EQ(sql(app, "close", {{"db", "sqlite:a.db"}}, other), true);
  const std::size_t room = kFilePathMax - data.string().size() - 1;
  std::vector<std::string> dbs;
  for (int n = 0; n < 64; ++n) {
    dbs.push_back("sqlite:" + std::to_string(n + 10) + "/" + long_path(room - 3, 'a'));
    send_call(app, 100 + n, "load", {{"db", dbs.back()}});
    send_call(app, 200 + n, "execute",
              {{"db", dbs.back()},
               {"query", "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (" + std::to_string(n) + ")"}});
  }
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(answer_of(app, 100 + n)["ok"], true) << n << ": " << answer_of(app, 100 + n).dump().substr(0, 300);
    EXPECT_EQ(answer_of(app, 200 + n)["value"], json::parse("[1, 1]")) << n;
  }
  EXPECT_EQ(sql(app, "select", {{"db", dbs[63]}, {"query", "SELECT n FROM t"}}), json::parse(R"([{"n":63}])"));
  EXPECT_EQ((data / dbs[63].substr(7)).string().size(), kFilePathMax);
  EXPECT_TRUE(fs::exists(data / dbs[63].substr(7)));
  EXPECT_EQ(error_of(app, "load", {{"db", "sqlite:b.db"}}),
            "too many open databases: at most 64 may be open at once; close one before loading another");
  EXPECT_EQ(sql(app, "close", json::object()), true);

  // Names as long as they may be, and a byte longer; a path a byte longer
  // than SQLite opens.
  for (const std::string& db : std::vector<std::string>{"sqlite:" + std::string(kFileNameMax, 'n'),
                                                        "sqlite:" + std::string(kNameMax, 'f') + "/x.db"}) {
    EXPECT_EQ(sql(app, "load", {{"db", db}}), db);
  }
  for (const std::string& name : {std::string(kNameMax + 1, 'n'), "sub/" + std::string(300, 'n') + "/x.db"}) {
    EXPECT_EQ(error_of(app, "load", {{"db", "sqlite:" + name}}),
              "database path has a name longer than 255 bytes, the file system's limit: sqlite:" + name);
  }
  const std::string named = "sqlite:sub/" + std::string(kFileNameMax + 1, 'n');
  EXPECT_EQ(error_of(app, "load", {{"db", named}}),
            "database file name longer than 247 bytes: " + named +
                " (the file system allows 255, and SQLite adds \"-journal\" to it)");
  const std::string whole = "sqlite:" + long_path(room + 1, 'c');
  EXPECT_EQ(error_of(app, "load", {{"db", whole}}),
            "database path too long: " + whole +
                " is 505 bytes long in the data folder, and SQLite opens a path of at most 504 bytes");
  EXPECT_FALSE(fs::exists(data / "sub")) << "nothing is made for a refused path";
  EXPECT_FALSE(fs::exists(data / std::string(kNameMax, 'c'))) << "nothing is made for a refused path";
  EXPECT_EQ(app.finish(), 0);
}

// A name longer than the file system allows, inside the data folder, is
// refused as too long, by the database paths and the files alike, never as
// a path outside the folder; a name of the longest length works in both.
TEST(SqlPathsTest, ANameTooLongIsRefusedAsTooLongNotAsOutside) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::string name(300, 'n');
  EXPECT_EQ(error_of(app, "load", {{"db", "sqlite:" + name}}),
            "database path has a name longer than 255 bytes, the file system's limit: sqlite:" + name);
  const std::string file = (data / name).string();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"write_file", {{"path", file}, {"data", {1}}}}, {"exists", {{"path", file}}}, {"mkdir", {{"path", file}}}}) {
    auto answer = app.call("plugin:fs|" + command, args);
    EXPECT_EQ(answer.value("error", std::string()), "failed to resolve " + file + ": File name too long") << command;
  }
  const std::string longest = (data / std::string(kNameMax, 'n')).string();
  EXPECT_EQ(app.call("plugin:fs|write_file", {{"path", longest}, {"data", {1}}})["ok"], true);
  EXPECT_EQ(app.call("plugin:fs|exists", {{"path", longest}})["value"], true);
  EXPECT_EQ(app.finish(), 0);
}

// "a.db/", "a.db/." and the like name folders: refused at once, they never
// give the page a second connection to a.db (whose transaction would lock
// its own writes out), and a refused load leaves nothing on disk, so the
// file's own spelling still opens afterwards, also after a restart.
TEST(SqlPathsTest, ASpellingOfAFolderIsRefusedAndLeavesNothingBehind) {
  const std::vector<std::string> folders = {"/", "/.", "//", "/./", "/x/..", "/.."};
  const std::string refusal = "database path names a folder, not a database file: ";
  const fs::path root = fs::temp_directory_path() / ("quorlin-sql-folders-" + std::to_string(::getpid()));
  const fs::path data = root / "data";
  fs::remove_all(root);
  {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN, {"--data-root", root.string()});
    sql(app, "load", {{"db", "sqlite:a.db"}});
    sql(app, "execute",
        {{"db", "sqlite:a.db"}, {"query", "CREATE TABLE t (n INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"}});
    for (const auto& tail : folders) {
      const std::string db = "sqlite:a.db" + tail;
      EXPECT_EQ(error_of(app, "load", {{"db", db}}), refusal + db);
      EXPECT_EQ(error_of(app, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES (2)"}}),
                "database " + db + " not loaded");
    }
    // The page's own transaction goes on, on its one connection.
    sql(app, "execute", {{"db", "sqlite:./a.db"}, {"query", "INSERT INTO t VALUES (3); COMMIT"}});
    EXPECT_EQ(sql(app, "select", {{"db", "sqlite:a.db"}, {"query", "SELECT n FROM t ORDER BY n"}}),
              json::parse(R"([{"n":1},{"n":3}])"));

    const std::set<std::string> before = everything_below(data);
    for (const std::string name : {"notes.db", "new/notes.db", "new/deeper/notes.db"}) {
      for (const auto& tail : folders) {
        const std::string db = "sqlite:" + name + tail;
        EXPECT_EQ(error_of(app, "load", {{"db", db}}), refusal + db);
      }
    }
    EXPECT_EQ(everything_below(data), before);
    EXPECT_EQ(app.finish(), 0);
  }
  {
    // The next start finds nothing in the way.
    HeadlessProcess app(QUORLIN_HEADLESS_BIN, {"--data-root", root.string()});
    for (const std::string db : {"sqlite:notes.db", "sqlite:new/deeper/notes.db"}) {
      EXPECT_EQ(sql(app, "load", {{"db", db}}), db);
      EXPECT_EQ(sql(app, "execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"}}),
                json::parse("[1, 1]"));
    }
    EXPECT_EQ(app.finish(), 0);
  }
  fs::remove_all(root);
}

// "sqlite::memory:" is a database of the calling page's own, in memory, as
// SQLite gives each connection: another page's is another; closed, it is
// gone; no file is made for it. Its memory is SQLite's bounded heap: a table
// larger than the heap is answered "out of memory", and the database goes
// on. A file named ":memory:" is still reached through another spelling.
TEST(SqlPathsTest, MemoryIsAPrivateDatabaseOfEachPage) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::string memory = "sqlite::memory:";
  const std::string other = open_window(app);
  for (const auto& window : {std::string("main"), other}) EXPECT_EQ(sql(app, "load", {{"db", memory}}, window), memory);
  sql(app, "execute", {{"db", memory}, {"query", "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"}});
  EXPECT_EQ(sql(app, "select", {{"db", memory}, {"query", "SELECT n FROM t"}}), json::parse(R"([{"n":1}])"));
  EXPECT_EQ(error_of(app, "select", {{"db", memory}, {"query", "SELECT n FROM t"}}, other),
            "error returned from database: no such table: t");
  EXPECT_EQ(sql(app, "load", {{"db", "sqlite://:memory:"}}), "sqlite://:memory:");
  EXPECT_EQ(sql(app, "select", {{"db", "sqlite://:memory:"}, {"query", "SELECT count(*) AS n FROM t"}}),
            json::parse(R"([{"n":1}])"));

  // Bounded by SQLite's heap (256 MiB): 300 rows of 1 MB do not fit.
  sql(app, "execute", {{"db", memory}, {"query", "CREATE TABLE big (b BLOB)"}}, other);
  const std::string fill =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) INSERT INTO big SELECT "
      "zeroblob(1000000) "
      "FROM c";
  EXPECT_EQ(error_of(app, "execute", {{"db", memory}, {"query", fill}}, other),
            "error returned from database: out of memory");
  EXPECT_EQ(sql(app, "select", {{"db", memory}, {"query", "SELECT count(*) AS n FROM big"}}, other),
            json::parse(R"([{"n":0}])"));
  EXPECT_EQ(sql(app, "close", {{"db", memory}}, other), true);

  EXPECT_EQ(sql(app, "close", {{"db", memory}}), true);
  sql(app, "load", {{"db", memory}});
  EXPECT_EQ(error_of(app, "select", {{"db", memory}, {"query", "SELECT n FROM t"}}),
            "error returned from database: no such table: t");
  EXPECT_FALSE(fs::exists(app.root() / "data" / ":memory:"));
  sql(app, "load", {{"db", "sqlite:./:memory:"}});
  EXPECT_TRUE(fs::exists(app.root() / "data" / ":memory:"));
  EXPECT_EQ(app.finish(), 0);
}

// The window-state store files live in the data folder's top: a page's
// database never takes their names (nor those of their saves' temporary
// files and set-aside copies), so no store sets a page's data aside and no
// page reaches a store's file. The same names elsewhere, and other names
// beside them, are a page's like any.
TEST(SqlPathsTest, TheApplicationsStateFilesAreNoPagesDatabase) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::string state = R"({"last_path": "/notes/1"})";
  std::ofstream(data / "focus-windows.json") << state;
  for (const std::string& name :
       std::vector<std::string>{"main-window.json", "focus-windows.json", "org-state.json", "nubbo-companion.json",
                                "./main-window.json", "sub/../org-state.json", "main-window.json.tmp-a1B2c3",
                                "focus-windows.json.corrupt-20261214T142233Z", (data / "main-window.json").string()}) {
    const std::string db = "sqlite:" + name;
    EXPECT_EQ(error_of(app, "load", {{"db", db}}),
              "database path names a file the application keeps its own state in: " + db);
  }
  // No file there became a database.
  for (const auto& name : everything_below(data)) {
    std::string head(15, '\0');
    std::ifstream(data / name).read(head.data(), 15);
    EXPECT_NE(head, "SQLite format 3") << name;
  }
  EXPECT_TRUE(json::accept(std::ifstream(data / "focus-windows.json")));
  for (const std::string db : {"sqlite:sub/main-window.json", "sqlite:main-window.json.db", "sqlite:main-window.db"}) {
    EXPECT_EQ(sql(app, "load", {{"db", db}}), db);
  }
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace sql_paths
