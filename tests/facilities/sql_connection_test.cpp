// SQL connections on their threads, in process: an allocation failure while
// a reply is built answers the call with an error and the connection goes
// on; stopping never waits for the statement that runs; a long statement
// holds no other connection; the reply text is the JSON pages always
// received; the PRAGMA rule; a reply lets go of its memory for an older
// request only when its statements are safe to run again.

// The replaced operator new takes its memory from malloc, so its operator
// delete rightly hands it back with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/facilities/sql_connection.h"
#include "lib/facilities/sql_path.h"
#include "lib/facilities/sql_pragma.h"
#include "lib/facilities/sql_reply.h"
#include "platform/memory_budget.h"
#include "platform/page_writes.h"
#include "support/temp_dir.h"

namespace {

// Allocations of this many bytes or more fail (0: none does), as they would
// under a memory limit.
std::atomic<std::size_t> g_fail_from{0};

}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = g_fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quorlin::Result;
using quorlin::Status;
using quorlin::platform::RawJson;
using quorlin::shell::facilities::kSqlInterrupted;
using quorlin::shell::facilities::locate_sql_database;
using quorlin::shell::facilities::remove_made_folders;
using quorlin::shell::facilities::SqlConnection;
using quorlin::shell::facilities::sql_database_path;
using quorlin::shell::facilities::SqlValue;

constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

std::unique_ptr<SqlConnection> open(const std::filesystem::path& file) {
  std::promise<Status> opened;
  auto connection = std::make_unique<SqlConnection>([file]() -> Result<std::filesystem::path> { return file; },
                                                    [&opened](Status st) { opened.set_value(std::move(st)); });
  EXPECT_TRUE(connection->started());
  auto st = opened.get_future().get();
  EXPECT_TRUE(st) << st.error();
  return connection;
}

// The answer's text, or its error.
std::future<Result<std::string>> select(SqlConnection& c, std::string query, std::vector<SqlValue> values = {}) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  c.select(std::move(query), std::move(values), [answer](Result<RawJson> r) {
    if (r) {
      answer->set_value(std::move(r.value().text));
    } else {
      answer->set_value(quorlin::fail(r.error()));
    }
  });
  return future;
}

TEST(SqlConnectionTest, AnAllocationFailureOnTheWorkerAnswersTheCallAndTheConnectionGoesOn) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  auto c = open(dir.path() / "a.db");
  // A million bytes as a list of a million JSON values: 16 MB.
  g_fail_from = 1 << 20;
  auto failed = select(*c, "SELECT zeroblob(1000000) AS b").get();
  g_fail_from = 0;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "error returned from database: out of memory");
  auto next = select(*c, "SELECT 1 AS ok").get();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next.value(), R"([{"ok":1}])");
}

TEST(SqlConnectionTest, StopInterruptsTheRunningStatementWithoutWaitingForIt) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  auto c = open(dir.path() / "a.db");
  auto running = select(*c, kEndless);
  auto queued = select(*c, "SELECT 1");
  c->stop();
  EXPECT_EQ(running.get().error(), kSqlInterrupted);
  EXPECT_EQ(queued.get().error(), kSqlInterrupted);
  // Work given to a stopped connection is answered at once.
  auto late = select(*c, "SELECT 1");
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(late.get().error(), kSqlInterrupted);
  EXPECT_TRUE(c->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));

  // Dropping a connection whose statement runs returns at once too.
  auto other = open(dir.path() / "b.db");
  auto endless = select(*other, kEndless);
  other.reset();
  EXPECT_EQ(endless.get().error(), kSqlInterrupted);
}

// At the application's exit a statement that is still unwinding from its
// interrupt is answered at once, and once: its own answer, when the
// statement ends, is dropped. With nothing running, abandoning answers
// nothing, and work that ends by itself is answered as always.
TEST(SqlConnectionTest, AbandonAnswersTheRunningCallOnceAndDropsItsLaterAnswer) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  auto c = open(dir.path() / "a.db");
  c->abandon();  // nothing runs
  EXPECT_EQ(select(*c, "SELECT 1 AS ok").get().value(), R"([{"ok":1}])");
  std::atomic<int> answers{0};
  std::promise<Result<RawJson>> first;
  c->select(kEndless, {}, [&answers, &first](Result<RawJson> r) {
    if (answers.fetch_add(1) == 0) first.set_value(std::move(r));
  });
  auto queued = select(*c, "SELECT 1");
  // Let the statement start (abandoning before it does answers nothing).
  while (answers.load() == 0) {
    c->abandon("error returned from database: interrupted");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto abandoned = first.get_future().get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), kSqlInterrupted);
  // The statement still runs; stopping ends it, and its own answer is dropped.
  c->stop();
  EXPECT_EQ(queued.get().error(), kSqlInterrupted);
  EXPECT_TRUE(c->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  EXPECT_EQ(answers.load(), 1);
}

// A statement waiting for a lock that another connection holds is
// interrupted too: SQLite's lock wait sees neither the progress handler nor
// sqlite3_interrupt, so the wait itself gives up when the connection stops,
// with the connection's own wait and with the longest a page may ask for.
TEST(SqlConnectionTest, StopEndsAWaitForALockHeldElsewhere) {
  for (const char* wait : {"", "PRAGMA busy_timeout = 60000;"}) {
    quorlin::test_support::TempDir dir("quorlin-sql");
    auto holder = open(dir.path() / "a.db");
    ASSERT_TRUE(select(*holder, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").get());
    auto waiter = open(dir.path() / "a.db");
    auto blocked = select(*waiter, std::string(wait) + "INSERT INTO t VALUES (2)");
    // Let the statement reach the lock wait (it is answered the same either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waiter->stop();
    EXPECT_EQ(blocked.get().error(), kSqlInterrupted) << wait;
    EXPECT_TRUE(waiter->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    EXPECT_EQ(select(*holder, "COMMIT; SELECT count(*) AS n FROM t").get().value(), R"([{"n":1}])");
  }
}

// A page that went: the work it queued runs in order and is answered,
// except a select that has written nothing (running or queued), which is
// interrupted; then the transaction it left open is rolled back, and new
// work is refused at once. A select that writes runs. What it committed
// stays.
TEST(SqlConnectionDrainTest, QueuedWritesRunReadsAreInterruptedAndTheOpenTransactionIsRolledBack) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // each sent as a select
    std::vector<bool> ok;             // which are answered ok
    const char* rows;                 // in the file after
  };
  const std::vector<Case> cases = {
      {"a read and a write in the page's transaction",
       {kEndless, "INSERT INTO t VALUES (2) RETURNING n", "SELECT 1"}, {false, true, false}, "[]"},
      {"the page commits what it queued", {"INSERT INTO t VALUES (2) RETURNING n", "SELECT n FROM t", "COMMIT"},
       {true, false, true}, R"([{"n":1},{"n":2}])"},
      {"a read before the write that commits", {"SELECT 1; INSERT INTO t VALUES (3)", "COMMIT"}, {false, true},
       R"([{"n":1}])"},
  };
  for (const Case& c : cases) {
    quorlin::test_support::TempDir dir("quorlin-sql");
    auto page = open(dir.path() / "a.db");
    ASSERT_TRUE(select(*page, "CREATE TABLE t (n INTEGER); BEGIN; INSERT INTO t VALUES (1)").get()) << c.name;
    // The connection's thread answers a call of its own that waits until
    // the page has gone: what follows it is queued then, not yet run.
    std::promise<void> gone;
    page->execute("SELECT 0", {}, [went = gone.get_future().share()](Result<RawJson>) { went.wait(); });
    std::vector<std::future<Result<std::string>>> answers;
    for (const auto& query : c.queued) answers.push_back(select(*page, query));
    page->drain();
    gone.set_value();
    auto late = select(*page, "INSERT INTO t VALUES (9)");
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
    EXPECT_EQ(late.get().error(), kSqlInterrupted) << c.name;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto answer = answers[i].get();
      EXPECT_EQ(static_cast<bool>(answer), c.ok[i]) << c.name << ": " << c.queued[i];
      if (!answer) {
        EXPECT_EQ(answer.error(), kSqlInterrupted) << c.name << ": " << c.queued[i];
      }
    }
    EXPECT_TRUE(page->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1))) << c.name;
    auto reader = open(dir.path() / "a.db");
    EXPECT_EQ(select(*reader, "SELECT n FROM t ORDER BY n").get().value(), c.rows) << c.name;
  }
}

// A call made with execute is a page write under way from when it is
// queued until it has run, or until a stop answered it without running; a
// select is not.
TEST(SqlConnectionTest, AQueuedWriteIsUnderWayUntilItHasRunOrWasAnswered) {
  using quorlin::platform::PageWrites;
  quorlin::test_support::TempDir dir("quorlin-sql");
  for (const bool stopped : {false, true}) {
    auto page = open(dir.path() / (stopped ? "b.db" : "a.db"));
    // The connection's thread answers a call of its own that waits for the
    // test: what follows is queued, not run.
    std::promise<void> release;
    std::promise<void> running;
    page->select("SELECT 0", {}, [&running, held = release.get_future().share()](Result<RawJson>) {
      running.set_value();
      held.wait();
    });
    running.get_future().wait();
    std::promise<Result<RawJson>> written;
    page->execute("CREATE TABLE t (n INTEGER)", {}, [&written](Result<RawJson> r) { written.set_value(std::move(r)); });
    auto read = select(*page, "SELECT 1");
    EXPECT_EQ(PageWrites::under_way(), 1u) << stopped;
    if (stopped) page->stop();
    release.set_value();
    EXPECT_TRUE(PageWrites::wait_done(std::chrono::steady_clock::now() + std::chrono::minutes(1))) << stopped;
    EXPECT_EQ(static_cast<bool>(written.get_future().get()), !stopped);
    (void)read.get();
    page->stop();
    EXPECT_TRUE(page->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  }
}

// Twenty connections each run their statements in order; endless
// statements on two of them hold nothing of a third, whose statement is
// answered while they still run; stopping answers each at once.
TEST(SqlConnectionTest, ManyConnectionsEachInOrderAndALongStatementHoldsNoOther) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  constexpr int kConnections = 20;
  constexpr int kInserts = 30;
  std::vector<std::unique_ptr<SqlConnection>> connections;
  std::vector<std::vector<std::future<Result<std::string>>>> answers(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    connections.push_back(open(dir.path() / (std::to_string(c) + ".db")));
    answers[c].push_back(select(*connections[c], "CREATE TABLE t (n INTEGER)"));
  }
  for (int n = 0; n < kInserts; ++n) {
    for (int c = 0; c < kConnections; ++c) {
      answers[c].push_back(select(*connections[c], "INSERT INTO t VALUES (" + std::to_string(n) +
                                                       "); SELECT count(*) AS c, max(n) AS m FROM t"));
    }
  }
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_TRUE(answers[c][0].get()) << c;
    for (int n = 0; n < kInserts; ++n) {
      auto r = answers[c][static_cast<std::size_t>(n) + 1].get();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value(), R"([{"c":)" + std::to_string(n + 1) + R"(,"m":)" + std::to_string(n) + "}]") << c;
    }
  }
  auto first = select(*connections[0], kEndless);
  auto second = select(*connections[1], kEndless);
  auto third = select(*connections[2], "SELECT 1 AS ok");
  EXPECT_EQ(third.get().value(), R"([{"ok":1}])");
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto waiting = select(*connections[0], "SELECT 1");
  connections[0]->stop();
  EXPECT_EQ(waiting.get().error(), kSqlInterrupted);
  connections[1]->stop();
  EXPECT_EQ(first.get().error(), kSqlInterrupted);
  EXPECT_EQ(second.get().error(), kSqlInterrupted);
  for (int c = 0; c < 2; ++c) {
    EXPECT_TRUE(connections[c]->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  }
}

// The file is found on the connection's thread: a refusal there answers the
// open, and work queued behind it, dropped by a stop from within the open's
// answer (as the facility does), is answered with the stop's reason.
TEST(SqlConnectionTest, AFileRefusedOnTheConnectionsThreadAnswersTheOpenAndTheQueuedWork) {
  std::promise<Status> opened;
  std::shared_ptr<SqlConnection> connection;
  std::promise<void> ready;
  auto go = ready.get_future().share();
  connection = std::make_shared<SqlConnection>(
      [go]() -> Result<std::filesystem::path> {
        go.wait();
        return quorlin::fail("database path is outside the application data folder: sqlite:../x.db");
      },
      [&opened, &connection](Status st) {
        opened.set_value(st);
        connection->stop("database sqlite:../x.db not loaded");
      });
  ASSERT_TRUE(connection->started());
  auto queued = select(*connection, "SELECT 1");
  ready.set_value();
  auto st = opened.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "database path is outside the application data folder: sqlite:../x.db");
  EXPECT_EQ(queued.get().error(), "database sqlite:../x.db not loaded");
  EXPECT_TRUE(connection->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
}

// The folders made to locate a file that then cannot be opened are taken
// back, so a refused open leaves nothing behind; a file that opens keeps
// its folders. (A name the file system refuses stands for any failure of
// the opening.)
TEST(SqlConnectionTest, TheFoldersMadeForAFileThatCannotBeOpenedAreTakenBack) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directories(data / "kept");
  for (const bool opens : {false, true}) {
    const std::string db = "sqlite:kept/made/deeper/x.db";
    auto path = sql_database_path(data, db);
    ASSERT_TRUE(path) << path.error();
    if (!opens) *path = (data / "kept/made/deeper" / std::string(300, 'x')).string();
    auto made = std::make_shared<std::vector<std::filesystem::path>>();
    std::promise<Status> opened;
    SqlConnection connection([&data, db, path = *path, made] { return locate_sql_database(data, db, path, *made); },
                             [&opened](Status st) { opened.set_value(std::move(st)); },
                             [made] { remove_made_folders(*made); });
    ASSERT_TRUE(connection.started());
    auto st = opened.get_future().get();
    EXPECT_EQ(static_cast<bool>(st), opens);
    EXPECT_EQ(*made, (std::vector<std::filesystem::path>{data / "kept/made", data / "kept/made/deeper"}));
    EXPECT_EQ(std::filesystem::exists(data / "kept/made"), opens);
    EXPECT_TRUE(std::filesystem::exists(data / "kept"));
    EXPECT_EQ(std::filesystem::exists(data / "kept/made/deeper/x.db"), opens);
    connection.stop();
    EXPECT_TRUE(connection.wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  }
}

// The rows' text is what pages always received: the JSON library's own
// forms of numbers, escapes, byte lists for blobs and for text that is not
// UTF-8, and a repeated column name in its first place with its last value.
TEST(SqlConnectionTest, RowsAreWrittenAsTheJsonPagesAlwaysReceived) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  auto c = open(dir.path() / "a.db");
  using Ordered = nlohmann::ordered_json;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 1 AS a, -9223372036854775808 AS b, NULL AS c", R"([{"a":1,"b":-9223372036854775808,"c":null}])"},
      {"SELECT 'tab' || char(9) || '\"q\" \\ ' || char(1, 127, 233, 8232) AS t",
       "[{\"t\":\"tab\\t\\\"q\\\" \\\\ \\u0001\x7f\xc3\xa9\xe2\x80\xa8\"}]"},
      {"SELECT x'00ff10' AS b, x'' AS e, CAST(x'c328' AS TEXT) AS bad", R"([{"b":[0,255,16],"e":[],"bad":[195,40]}])"},
      {"SELECT 1 AS a, 2 AS b, 3 AS a", R"([{"a":3,"b":2}])"},
      {"SELECT 1 AS n; SELECT 2 AS m", R"([{"n":1},{"m":2}])"},
      {"SELECT 1 AS n WHERE 0", "[]"},
      {"SELECT 9e999 AS inf", R"([{"inf":null}])"},
  };
  for (const auto& [query, text] : cases) {
    auto r = select(*c, query).get();
    ASSERT_TRUE(r) << query << ": " << r.error();
    EXPECT_EQ(r.value(), text) << query;
  }
  // Floating-point numbers: the library's shortest digits and exponents.
  const std::vector<double> reals = {2.5, 0.1, -0.0, 1e15, 1e16, 123456789012345678.0, 1e-5, 1.5e-7, 1e100, -3.25e-300, 1.0 / 3};
  std::string query = "SELECT ";
  std::vector<SqlValue> values;
  Ordered row = Ordered::object();
  for (std::size_t i = 0; i < reals.size(); ++i) {
    query += (i > 0 ? ", ?" : "?") + std::string(" AS r") + std::to_string(i);
    auto& v = values.emplace_back();
    v.kind = SqlValue::Kind::Real;
    v.real = reals[i];
    row["r" + std::to_string(i)] = reals[i];
  }
  auto r = select(*c, query, values).get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), Ordered::array({row}).dump()) << query;
}

// Two thousand rows of a thousand characters: about 2 MB.
constexpr const char* kRows =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
    "SELECT x, printf('%.*c', 1000, 'y') AS body FROM c";

void expect_rows(const Result<std::string>& answer, std::size_t count, const std::string& what) {
  ASSERT_TRUE(answer) << what << ": " << answer.error();
  auto rows = nlohmann::json::parse(answer.value());
  ASSERT_EQ(rows.size(), count) << what;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(rows[i]["x"], i + 1) << what;
    ASSERT_EQ(rows[i]["body"], std::string(1000, 'y')) << what;
  }
}

// A select whose reply waits for page memory, holding part of it, while an
// older request waits for what it holds: a reply that only read lets go of
// it, runs again and is answered whole; one whose statements wrote, or
// changed the transaction, holds it and waits, and runs once.
TEST(SqlConnectionTest, AReplyLetsGoForAnOlderRequestOnlyWhenItsStatementsAreSafeToRunAgain) {
  using quorlin::platform::MemoryBudget;
  quorlin::test_support::TempDir dir("quorlin-sql");
  auto c = open(dir.path() / "a.db");
  ASSERT_TRUE(select(*c, "CREATE TABLE t(x INTEGER, body TEXT)").get());
  struct Case {
    std::string query;
    bool lets_go;
  };
  const std::vector<Case> cases = {
      {kRows, true},
      {std::string("SELECT 1 AS x, printf('%.*c', 1000, 'y') AS body WHERE 0; ") + kRows, true},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
       "INSERT INTO t SELECT x, printf('%.*c', 1000, 'y') FROM c RETURNING x, body",
       false},
      {std::string("SAVEPOINT s; ") + kRows + "; RELEASE s", false},
      {std::string("BEGIN; ") + kRows + "; COMMIT", false},
  };
  MemoryBudget& budget = quorlin::platform::page_memory();
  constexpr std::size_t kRoom = 1 << 20;
  for (const Case& k : cases) {
    ASSERT_EQ(budget.waiting(), 0u);
    MemoryBudget::Lease older = budget.empty();  // older than the select's reply
    auto filler = budget.take(budget.page_limit() - budget.in_use() - kRoom);  // all a page may hold
    ASSERT_TRUE(filler);
    auto answer = select(*c, k.query);
    while (budget.waiting() == 0) std::this_thread::yield();  // the reply holds what it could and waits
    const std::size_t let_go = budget.let_go_count();
    std::thread oldest([&] { EXPECT_TRUE(older.grow(kRoom, std::chrono::minutes(10))); });
    if (k.lets_go) {
      while (budget.let_go_count() == let_go) std::this_thread::yield();
    } else {
      while (budget.waiting() < 2) std::this_thread::yield();
      EXPECT_EQ(budget.let_go_count(), let_go) << k.query;
    }
    filler.reset();
    oldest.join();
    older.release();
    expect_rows(answer.get(), 2000, k.query);
    EXPECT_EQ(budget.let_go_count(), let_go + (k.lets_go ? 1 : 0)) << k.query;
  }
  EXPECT_EQ(select(*c, "SELECT count(*) AS n FROM t").get().value(), R"([{"n":2000}])")
      << "the insert ran once";
}

// A reply that could not fit the budget even alone is refused at once,
// however long it may wait; one that fits is written whole.
TEST(SqlConnectionTest, AReplyLargerThanTheBudgetAloneIsRefusedAtOnce) {
  using quorlin::platform::MemoryBudget;
  using quorlin::shell::facilities::SqlReply;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
  // The reply's text grows by 1 MiB steps beyond 512 KiB, holding the old
  // and the new buffer while it moves: past 512 KiB it needs more than
  // 1.5 MiB at once.
  for (const auto& [budget_bytes, fits] : std::vector<std::pair<std::size_t, bool>>{{3 << 19, false}, {8 << 20, true}}) {
    MemoryBudget budget(budget_bytes);
    SqlReply reply(budget, std::chrono::minutes(10));  // the test would hang if it waited
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, kRows, -1, &raw, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    ASSERT_TRUE(reply.begin_statement(raw));
    Status added;
    std::size_t rows = 0;
    while (added && sqlite3_step(raw) == SQLITE_ROW) {
      added = reply.add_row(raw);
      rows += added ? 1 : 0;
    }
    if (fits) {
      ASSERT_TRUE(added) << added.error();
      expect_rows(reply.finish().text, 2000, "fits");
    } else {
      ASSERT_FALSE(added);
      EXPECT_LT(rows, 2000u);
      EXPECT_FALSE(reply.let_go());
      EXPECT_TRUE(added.error().starts_with("the answer of this query needs ")) << added.error();
      EXPECT_TRUE(added.error().ends_with(
          " more bytes of memory than pages may hold at once (" + std::to_string(budget.in_use()) +
          " of " + std::to_string(budget_bytes) + " in use); try again when other requests have finished"))
          << added.error();
    }
  }
}

// The PRAGMA rule, with the spellings SQLite reads as the refused settings.
TEST(SqlConnectionTest, PragmasAreRefusedOnlyWhenTheyLeaveTheFileOrGiveUpAGuard) {
  using quorlin::shell::facilities::pragma_refusal;
  struct Case {
    const char* name;
    const char* argument;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"journal_mode", "WAL", false}, {"journal_mode", "delete", false}, {"journal_mode", "TRUNCATE", false},
      {"journal_mode", "persist", false}, {"journal_mode", nullptr, false}, {"journal_mode", "OFF", true},
      {"journal_mode", "o", true}, {"journal_mode", "Memory", true}, {"journal_mode", "m", true},
      {"synchronous", "NORMAL", false}, {"synchronous", "full", false}, {"synchronous", "EXTRA", false},
      {"synchronous", "1", false}, {"synchronous", "3", false}, {"synchronous", "OFF", true},
      {"synchronous", "0", true}, {"synchronous", "no", true}, {"synchronous", "false", true},
      {"synchronous", "7", true}, {"synchronous", "255", true}, {"synchronous", "99999999999", true},
      {"busy_timeout", "5000", false}, {"busy_timeout", "60000", false}, {"busy_timeout", "60001", true},
      {"busy_timeout", "2147483647", true}, {"busy_timeout", "0x7fffffff", true}, {"busy_timeout", "-1", false},
      {"mmap_size", "268435456", false}, {"mmap_size", "268435457", true}, {"mmap_size", "0x100000000", true},
      {"mmap_size", "99999999999999999999999", true}, {"mmap_size", "-1", false},
      {"cache_size", "-20000", false}, {"cache_size", "-100000000", false},  // lowered to the cap after it runs
      {"temp_store", "MEMORY", false}, {"foreign_keys", "ON", false}, {"recursive_triggers", "1", false},
      {"case_sensitive_like", "1", false}, {"locking_mode", "EXCLUSIVE", false}, {"cell_size_check", "OFF", false},
      {"database_list", nullptr, false}, {"compile_options", nullptr, false}, {"function_list", nullptr, false},
      {"pragma_list", nullptr, false}, {"collation_list", nullptr, false}, {"module_list", nullptr, false},
      {"temp_store_directory", nullptr, true}, {"TEMP_STORE_DIRECTORY", "/tmp", true}, {"data_store_directory", "x", true},
      {"hard_heap_limit", "1", true}, {"soft_heap_limit", "1", true}, {"soft_heap_limit", nullptr, false},
      {"threads", "8", true}, {"writable_schema", "ON", true}, {"trusted_schema", "ON", true},
      {"trusted_schema", nullptr, false}, {"schema_version", "99", true}, {"schema_version", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pragma_refusal(c.name, c.argument).has_value(), c.refused)
        << c.name << " = " << (c.argument ? c.argument : "(none)");
  }
}

}  // namespace
