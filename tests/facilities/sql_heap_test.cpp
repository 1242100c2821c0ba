// SQLite's own memory, which every page database shares, through the
// headless application: an in-memory sort past the heap limit is answered
// "out of memory" within bounded memory and the databases go on, while
// in-memory sorts that fit, sorts larger than the soft limit that spill to
// disk, and many databases writing and reading at once answer their rows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/proc_stats.h"

namespace sql_heap {

using nlohmann::json;
using quorlin::testing::HeadlessProcess;
using quorlin::testing::measured_headless_process;

constexpr const char* kOutOfMemory = "error returned from database: out of memory";

json sql(HeadlessProcess& app, const std::string& command, const json& args) {
  auto answer = app.call("plugin:sql|" + command, args);
  EXPECT_EQ(answer["ok"], true) << command << " " << args.dump() << ": " << answer.dump();
  return answer["value"];
}

json answer_of(HeadlessProcess& app, int id) {
  for (const auto& line : app.seen()) {
    if (line.contains("id") && line["id"] == id && line.contains("ok")) return line;
  }
  return app.read_until([id](const auto& line) { return line.contains("id") && line["id"] == id && line.contains("ok"); });
}

// `rows` rows x = 1, 2, ... sorted by `key` (an expression of x that the
// sort holds whole), and the x of the row at `offset` of the sorted order:
// nothing but the one row is answered.
std::string sort_query(int rows, const std::string& key, int offset) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(rows) +
         ") SELECT x FROM c ORDER BY " + key + " LIMIT 1 OFFSET " + std::to_string(offset);
}

// A key of about 500 bytes that sorts the rows by descending x.
std::string descending_key(int rows) { return "printf('%07d%.500c', " + std::to_string(rows) + " - x, 'k')"; }

TEST(SqlHeapTest, AnInMemorySortPastTheHeapLimitIsAnsweredOutOfMemoryAndTheDatabasesGoOn) {
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  const json db = "sqlite:sorts.db";
  const json other = "sqlite:other.db";
  sql(app, "load", {{"db", db}});
  sql(app, "load", {{"db", other}});
  sql(app, "execute", {{"db", db}, {"query", "PRAGMA temp_store = MEMORY"}});
  // 100,000 keys of 500 bytes (50 MB) sort in memory, within the heap.
  const std::string fits = sort_query(100'000, descending_key(100'000), 5);
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", fits}}), json::parse(R"([{"x":99995}])"));
  // Two million of them (a gigabyte) would not: the sort stops at the limit.
  auto hostile = app.call("plugin:sql|select", {{"db", db}, {"query", sort_query(2'000'000, "randomblob(500)", 1'999'999)}});
  EXPECT_EQ(hostile["error"], kOutOfMemory) << hostile.dump();
  // The same connection, and the others, answer after it.
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", "SELECT 1 AS ok"}}), json::parse(R"([{"ok":1}])"));
  EXPECT_EQ(sql(app, "select", {{"db", db}, {"query", fits}}), json::parse(R"([{"x":99995}])"));
  EXPECT_EQ(sql(app, "execute", {{"db", other}, {"query", "CREATE TABLE t (n); INSERT INTO t VALUES (1), (2)"}}),
            json::parse("[2,2]"));
  EXPECT_EQ(sql(app, "select", {{"db", other}, {"query", "SELECT sum(n) AS s FROM t"}}), json::parse(R"([{"s":3}])"));
  EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
  // SQLite's heap is at most 256 MiB; the sort alone would have grown the
  // process by more than a gigabyte.
  const long peak = quorlin::test_support::proc_status(app.pid(), "VmHWM");
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, 768L * 1024) << "KiB";
  EXPECT_EQ(app.finish(), 0);
}

// With the default temp store a sort writes its runs to temporary files:
// sorts of more than the soft limit (128 MiB) on several databases at once
// answer the right rows, as do databases writing and reading at once.
TEST(SqlHeapTest, SortsLargerThanTheSoftLimitAndManyWritersAtOnceAnswerTheirRows) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  constexpr int kSorts = 3;
  constexpr int kRows = 300'000;  // keys of 500 bytes: 150 MB each
  for (int d = 0; d < kSorts; ++d) sql(app, "load", {{"db", "sqlite:sort" + std::to_string(d) + ".db"}});
  for (int d = 0; d < kSorts; ++d) {
    // The d-th of the order, descending by x: kRows - d.
    app.send({{"id", 100 + d},
              {"invoke", "plugin:sql|select"},
              {"window", "main"},
              {"args",
               {{"db", "sqlite:sort" + std::to_string(d) + ".db"},
                {"query", sort_query(kRows, descending_key(kRows), d)}}}});
  }
  constexpr int kWriters = 16;
  constexpr int kInserts = 2'000;
  for (int d = 0; d < kWriters; ++d) {
    const std::string name = "sqlite:writer" + std::to_string(d) + ".db";
    sql(app, "load", {{"db", name}});
    app.send({{"id", 200 + 2 * d},
              {"invoke", "plugin:sql|execute"},
              {"window", "main"},
              {"args",
               {{"db", name},
                {"query", "CREATE TABLE t (n INTEGER, s TEXT); BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                          "SELECT x + 1 FROM c WHERE x < " + std::to_string(kInserts) +
                              ") INSERT INTO t SELECT x + $1, printf('%.200c', 'w') FROM c; COMMIT"},
                {"values", {d}}}}});
    app.send({{"id", 201 + 2 * d},
              {"invoke", "plugin:sql|select"},
              {"window", "main"},
              {"args", {{"db", name}, {"query", "SELECT count(*) AS c, sum(n) AS s FROM t"}}}});
  }
  for (int d = 0; d < kWriters; ++d) {
    json wrote = answer_of(app, 200 + 2 * d);
    ASSERT_EQ(wrote["ok"], true) << wrote.dump();
    EXPECT_EQ(wrote["value"][0], kInserts);
    const long long sum = 1LL * kInserts * (kInserts + 1) / 2 + 1LL * d * kInserts;
    EXPECT_EQ(answer_of(app, 201 + 2 * d)["value"], json::array({{{"c", kInserts}, {"s", sum}}})) << d;
  }
  for (int d = 0; d < kSorts; ++d) {
    json sorted = answer_of(app, 100 + d);
    ASSERT_EQ(sorted["ok"], true) << sorted.dump();
    EXPECT_EQ(sorted["value"], json::array({{{"x", kRows - d}}})) << d;
  }
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace sql_heap
