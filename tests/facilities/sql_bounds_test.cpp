// What pages make the whole process hold through the SQL facility, many
// requests together, through the headless application: large replies at
// once stay within the pages' memory budget (under an address-space limit
// too) and, when together they need more than it, are all answered in
// turns; thousands of databases leave a bounded number of threads and open
// files.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/headless_calls.h"
#include "support/proc_stats.h"

namespace sql_bounds {

using nlohmann::json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::answer_of;
using quorlin::testing::measured_headless_process;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif


// Sixteen rows of a million characters: a reply just below the 16 MiB cap.
constexpr const char* kNearCap =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 16) "
    "SELECT x, printf('%.*c', 1000000, 'x') AS body FROM c";

// Sends 16 near-cap selects on 16 databases at once and checks that each is
// answered (its rows, or the budget's refusal) and that the process goes on.
void near_cap_selects_at_once(HeadlessProcess& app) {
  constexpr int kDatabases = 16;
  for (int d = 0; d < kDatabases; ++d) {
    auto loaded = app.call("plugin:sql|load", {{"db", "sqlite:big" + std::to_string(d) + ".db"}});
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  }
  for (int d = 0; d < kDatabases; ++d) {
    app.send({{"id", 5000 + d},
              {"invoke", "plugin:sql|select"},
              {"window", "main"},
              {"args", {{"db", "sqlite:big" + std::to_string(d) + ".db"}, {"query", kNearCap}}}});
  }
  int full = 0;
  for (int d = 0; d < kDatabases; ++d) {
    json answer = answer_of(app, 5000 + d);
    ASSERT_TRUE(answer.is_object()) << "no answer to select " << d;
    if (answer["ok"] == true) {
      ASSERT_EQ(answer["value"].size(), 16u);
      EXPECT_EQ(answer["value"][15]["x"], 16);
      EXPECT_EQ(answer["value"][15]["body"].get<std::string>().size(), 1000000u);
      ++full;
    } else {
      // Only when the budget had no room in time.
      EXPECT_NE(answer["error"].get<std::string>().find("bytes of memory than pages may hold at once"), std::string::npos)
          << answer["error"];
    }
  }
  EXPECT_GT(full, 0);
  EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
}

TEST(SqlBoundsTest, NearCapSelectsAtOnceAreAllAnsweredWithinBoundedMemory) {
  // With every database on its own thread the sixteen replies grow at once:
  // under the sanitizer, memory they freed must not count as held.
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  near_cap_selects_at_once(app);
  // Sixteen replies of 16 MB each hold the budget (256 MiB) at most, plus
  // what SQLite and the delivery hold for the ones in flight.
  const long peak = quorlin::test_support::proc_status(app.pid(), "VmHWM");
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, 640L * 1024) << "KiB";
  EXPECT_EQ(app.finish(), 0);
}

TEST(SqlBoundsTest, NearCapSelectsAtOnceAreAnsweredUnderATwoGibAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  // The child inherits the limit through fork and exec; this process gets
  // its own back at once.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 2ull * 1024 * 1024 * 1024;
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < limited.rlim_cur) limited.rlim_cur = before.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
  near_cap_selects_at_once(app);
  EXPECT_EQ(app.finish(), 0);
}

// Twelve rows of a million characters: about 12 MB, a twentieth of the
// budget.
constexpr const char* kTwelveRows =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 12) "
    "SELECT x, printf('%.*c', 1000000, 'x') AS body FROM c";

// Replies that each fit the budget, but not all at once, are answered late
// rather than refused: a reply waiting for room never holds what an older
// one waits for. The youngest select writes: it never runs twice.
TEST(SqlBoundsTest, SelectsTogetherLargerThanTheBudgetAreAllAnsweredInTurns) {
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  constexpr int kDatabases = 24;  // 288 MB of replies together
  auto db = [](int d) { return "sqlite:turns" + std::to_string(d) + ".db"; };
  for (int d = 0; d <= kDatabases; ++d) {
    ASSERT_EQ(app.call("plugin:sql|load", {{"db", db(d)}})["ok"], true);
  }
  ASSERT_EQ(app.call("plugin:sql|execute", {{"db", db(kDatabases)}, {"query", "CREATE TABLE t(x INTEGER, body TEXT)"}})["ok"],
            true);
  for (int d = 0; d <= kDatabases; ++d) {
    const std::string query =
        d < kDatabases ? std::string(kTwelveRows)
                       : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 12) "
                         "INSERT INTO t SELECT x, printf('%.*c', 1000000, 'x') FROM c RETURNING x, body";
    app.send({{"id", 7000 + d}, {"invoke", "plugin:sql|select"}, {"window", "main"}, {"args", {{"db", db(d)}, {"query", query}}}});
  }
  // The answers are taken as they come and read afterwards: an answer
  // holds its memory until it is taken, and parsing each one first would
  // hold the others back for as long as that takes on a slow machine.
  std::set<int> answered;
  app.read_ahead([&](const std::string& line) {
    for (int d = 0; d <= kDatabases; ++d) {
      const std::string start = "{\"id\":" + std::to_string(7000 + d) + ",";
      if (line.starts_with(start) && !line.ends_with(",\"more\":true}")) answered.insert(d);
    }
    return answered.size() == kDatabases + 1;
  });
  for (int d = 0; d <= kDatabases; ++d) {
    json answer = answer_of(app, 7000 + d);
    ASSERT_EQ(answer["ok"], true) << "select " << d << ": " << answer.dump().substr(0, 400);
    const json& rows = answer["value"];
    ASSERT_EQ(rows.size(), 12u) << d;
    for (int x = 1; x <= 12; ++x) {
      EXPECT_EQ(rows[x - 1]["x"], x) << d;
      EXPECT_EQ(rows[x - 1]["body"], std::string(1000000, 'x')) << d;
    }
  }
  auto count = app.call("plugin:sql|select", {{"db", db(kDatabases)}, {"query", "SELECT count(*) AS n FROM t"}});
  EXPECT_EQ(count["value"], json::parse(R"([{"n":12}])")) << "the writing select ran once: " << count.dump();
  const long peak = quorlin::test_support::proc_status(app.pid(), "VmHWM");
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, 640L * 1024) << "KiB";
  EXPECT_EQ(app.finish(), 0);
}

TEST(SqlBoundsTest, ThreeThousandLoadsLeaveFewThreadsAndOpenFiles) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  constexpr int kLoads = 3000;
  constexpr int kBatch = 100;  // sent at once, then answered (the pipes hold no more)
  int loaded = 0;
  for (int from = 0; from < kLoads; from += kBatch) {
    for (int n = from; n < from + kBatch; ++n) {
      app.send({{"id", 10000 + n},
                {"invoke", "plugin:sql|load"},
                {"window", "main"},
                {"args", {{"db", "sqlite:many/" + std::to_string(n) + ".db"}}}});
    }
    for (int n = from; n < from + kBatch; ++n) {
      json answer = answer_of(app, 10000 + n);
      if (answer["ok"] == true) {
        ++loaded;
      } else {
        EXPECT_EQ(answer["error"], "too many open databases: at most 64 may be open at once; close one before loading another");
      }
    }
  }
  EXPECT_EQ(loaded, 64);
  const long threads = quorlin::test_support::proc_status(app.pid(), "Threads");
  const long files = quorlin::test_support::open_files(app.pid());
  RecordProperty("threads", std::to_string(threads));
  RecordProperty("open_files", std::to_string(files));
  // Each open database has a thread of its own: 64 of them, beside the
  // application's own.
  EXPECT_LT(threads, 200);
  EXPECT_LT(files, 400);
  // Every open database answers, and closing them makes room again.
  auto answer = app.call("plugin:sql|select", {{"db", "sqlite:many/63.db"}, {"query", "SELECT 1 AS ok"}});
  EXPECT_EQ(answer["value"], json::parse(R"([{"ok":1}])")) << answer.dump();
  EXPECT_EQ(app.call("plugin:sql|close", json::object())["value"], true);
  EXPECT_EQ(app.call("plugin:sql|load", {{"db", "sqlite:many/2999.db"}})["ok"], true);
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "Threads"), 200);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace sql_bounds
