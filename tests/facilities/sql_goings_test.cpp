// A page's goings cost that page, through the headless application: the
// connections of its gone documents that still run their writes count
// against its own loads, never against another page's; every write
// answered ok is in its file.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/database_rows.h"
#include "support/headless_calls.h"

// Named, so that the helpers stay apart from those of the other files of the
// test program when they are compiled as one unit.
namespace sql_goings {

namespace fs = std::filesystem;
using nlohmann::json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::answer_of;
using quorlin::test_support::rows_in_file;
using quorlin::test_support::send_call;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string open_window(HeadlessProcess& app, int n) {
  auto opened = app.call("open_focus_window", {{"path", "/notes/" + std::to_string(n)}, {"title", "Notes"}});
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  return opened.value("value", std::string());
}

void reload(HeadlessProcess& app, const std::string& window) {
  app.send({{"page", {{"window", window}, {"action", "reload"}}}});
  auto gone = app.read_until(
      [](const auto& line) { return line.contains("page") || (line.contains("error") && !line.contains("id")); });
  EXPECT_EQ(gone, json({{"page", "reload"}, {"window", window}})) << gone.dump();
}

// The page's documents each leave a connection behind that still runs a
// write (it waits for a lock another window holds): once they are as many
// as one page may hold, the page's next load is refused, while other
// windows (25 of them, two databases each) load theirs. When the lock goes,
// the writes run, each answered ok and in the file, and the page loads
// again.
TEST(SqlGoingsTest, AGonePagesDrainingConnectionsCountAgainstThatPageOnly) {
  constexpr int kPerPage = 64;
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::string goer = open_window(app, 0);
  const json db = "sqlite:shared.db";
  // The main window holds the file's write lock.
  auto held = app.call("plugin:sql|load", {{"db", db}});
  ASSERT_EQ(held["ok"], true) << held.dump();
  ASSERT_EQ(app.call("plugin:sql|execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER); BEGIN IMMEDIATE"}})["ok"],
            true);
  int id = 20000;
  std::vector<int> writes;
  for (int document = 0; document < kPerPage; ++document) {
    auto loaded = app.call("plugin:sql|load", {{"db", db}}, goer);
    ASSERT_EQ(loaded["ok"], true) << document << ": " << loaded.dump();
    // Long enough that the write still waits for the lock at the end.
    ASSERT_EQ(app.call("plugin:sql|execute", {{"db", db}, {"query", "PRAGMA busy_timeout = 60000"}}, goer)["ok"], true);
    writes.push_back(id);
    send_call(app, id++, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {document + 1}}}, goer);
    reload(app, goer);
  }
  auto refused = app.call("plugin:sql|load", {{"db", "sqlite:other.db"}}, goer);
  EXPECT_EQ(refused["error"],
            "too many open databases for this page: it holds 0 and its gone documents 64 still running their writes, "
            "at most 64 together; load again once those have finished")
      << refused.dump();

  // Other pages load what they need meanwhile.
  for (int w = 1; w <= 25; ++w) {
    const std::string window = open_window(app, w);
    for (int n = 0; n < 2; ++n) {
      const std::string name = "sqlite:w" + std::to_string(w) + "/" + std::to_string(n) + ".db";
      auto answer = app.call("plugin:sql|load", {{"db", name}}, window);
      EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    }
  }

  ASSERT_EQ(app.call("plugin:sql|execute", {{"db", db}, {"query", "COMMIT"}})["ok"], true);
  json expected = json::array();
  for (int n = 0; n < kPerPage; ++n) {
    json answer = answer_of(app, writes[static_cast<std::size_t>(n)]);
    EXPECT_EQ(answer["ok"], true) << n << ": " << answer.dump();
    expected.push_back(n + 1);
  }
  EXPECT_EQ(rows_in_file(app.root() / "data" / "shared.db"), expected);
  // Its drains done, the page loads again (the last of them closes its
  // file just after its write is answered).
  json again;
  for (int attempt = 0; attempt < 600; ++attempt) {
    again = app.call("plugin:sql|load", {{"db", "sqlite:other.db"}}, goer);
    if (again["ok"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(app.finish(), 0);
}

// One window reloads again and again, each document loading three databases
// and sending twenty INSERTs to each without waiting; another window loads
// a database now and then: each of its loads is answered ok, and every
// INSERT answered ok is in its file.
TEST(SqlGoingsTest, AnotherPagesLoadsAreAnsweredWhileOnePageReloadsWithWritesInFlight) {
  constexpr int kReloads = kSanitized ? 150 : 250;
  constexpr int kDatabases = 3, kInserts = 20, kOtherLoads = 25;
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::string other = open_window(app, 1);
  std::map<int, std::pair<int, std::int64_t>> inserts;  // id: database, value
  std::vector<int> other_loads;
  int id = 100000;
  for (int r = 0; r < kReloads; ++r) {
    for (int d = 0; d < kDatabases; ++d) {
      const std::string name = "sqlite:reload/" + std::to_string(d) + ".db";
      send_call(app, id++, "load", {{"db", name}});
      send_call(app, id++, "execute", {{"db", name}, {"query", "CREATE TABLE IF NOT EXISTS t (n INTEGER)"}});
      for (int i = 0; i < kInserts; ++i) {
        const std::int64_t value = static_cast<std::int64_t>(r) * 1000 + d * 100 + i;
        inserts[id] = {d, value};
        send_call(app, id++, "execute", {{"db", name}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {value}}});
      }
    }
    if (r % (kReloads / kOtherLoads) == 0 && static_cast<int>(other_loads.size()) < kOtherLoads) {
      other_loads.push_back(id);
      send_call(app, id++, "load", {{"db", "sqlite:other/" + std::to_string(other_loads.size()) + ".db"}}, other);
    }
    reload(app, "main");
  }
  ASSERT_EQ(static_cast<int>(other_loads.size()), kOtherLoads);
  // Every call is answered by the end of input.
  EXPECT_EQ(app.finish(), 0);
  std::map<int, json> answers;
  for (const auto& line : app.seen()) {
    if (line.contains("id") && line["id"].is_number_integer() && line.contains("ok")) answers[line["id"].get<int>()] = line;
  }
  for (int load : other_loads) EXPECT_EQ(answers[load]["ok"], true) << answers[load].dump();
  std::vector<std::set<std::int64_t>> answered_ok(kDatabases);
  int ok = 0;
  for (const auto& [call, what] : inserts) {
    ASSERT_TRUE(answers.contains(call)) << "no answer to " << call;
    if (answers[call]["ok"] == true) {
      answered_ok[static_cast<std::size_t>(what.first)].insert(what.second);
      ++ok;
    }
  }
  RecordProperty("inserts_answered_ok", std::to_string(ok));
  for (int d = 0; d < kDatabases; ++d) {
    std::set<std::int64_t> in_file;
    for (const auto& n : rows_in_file(app.root() / "data" / "reload" / (std::to_string(d) + ".db"))) {
      in_file.insert(n.get<std::int64_t>());
    }
    for (std::int64_t value : answered_ok[static_cast<std::size_t>(d)]) {
      EXPECT_TRUE(in_file.contains(value)) << value << " was answered ok and is not in " << d << ".db";
    }
  }
}

}  // namespace sql_goings
