// One SQL connection on its worker, in process: an allocation failure while
// a reply is built answers the call with an error and the connection goes
// on; stopping never waits for the statement that runs.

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

#include <gtest/gtest.h>

#include "lib/facilities/sql_connection.h"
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
using quorlin::platform::Json;
using quorlin::platform::OrderedJson;
using quorlin::shell::facilities::kSqlInterrupted;
using quorlin::shell::facilities::SqlConnection;

constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

std::unique_ptr<SqlConnection> open(const std::filesystem::path& file) {
  std::promise<Status> opened;
  auto connection = std::make_unique<SqlConnection>(file, [&opened](Status st) { opened.set_value(std::move(st)); });
  auto st = opened.get_future().get();
  EXPECT_TRUE(st) << st.error();
  return connection;
}

std::future<Result<OrderedJson>> select(SqlConnection& c, std::string query) {
  auto answer = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto future = answer->get_future();
  c.select(std::move(query), Json::array(), [answer](Result<OrderedJson> r) { answer->set_value(std::move(r)); });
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
  EXPECT_EQ(next.value().dump(), R"([{"ok":1}])");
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

// A statement waiting for a lock that another connection holds is
// interrupted too: SQLite's lock wait sees neither the progress handler nor
// sqlite3_interrupt, so the wait itself gives up when the connection stops.
TEST(SqlConnectionTest, StopEndsAWaitForALockHeldElsewhere) {
  quorlin::test_support::TempDir dir("quorlin-sql");
  auto holder = open(dir.path() / "a.db");
  ASSERT_TRUE(select(*holder, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").get());
  auto waiter = open(dir.path() / "a.db");
  auto blocked = select(*waiter, "INSERT INTO t VALUES (2)");
  // Let the statement reach the lock wait (it is answered the same either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  waiter->stop();
  EXPECT_EQ(blocked.get().error(), kSqlInterrupted);
  EXPECT_TRUE(waiter->wait_closed(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  EXPECT_EQ(select(*holder, "COMMIT; SELECT count(*) AS n FROM t").get().value().dump(), R"([{"n":1}])");
}

}  // namespace
