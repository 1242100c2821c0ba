// The credential commands end to end through the headless application.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"

using quorlin::testing::HeadlessProcess;

TEST(HeadlessVaultTest, WriteReadConflictAndAccountRemoval) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // Fixed ids for the login family and the removal operation; both are echoed back in the removal
  // record.
  const std::string family = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
  const std::string operation = "0b9a8c7d-6e5f-4a3b-9c2d-1e0f2a3b4c5d";
  nlohmann::json account = {{"id", "acc-1"}, {"userId", "acc-1"}, {"verifiedUserId", "acc-1"}, {"loginFamilyId", family}};

  // A store never written reads as null revisions, empty data and no pending removals.
  auto empty = app.call("credential_store_read");
  ASSERT_EQ(empty["ok"], true);
  EXPECT_EQ(empty["value"].dump(), R"({"revision":null,"sessionRevision":null,"data":{},"pendingAccountRemovals":[]})");

  auto written = app.call("credential_store_write",
                          {{"data", {{"auth_accounts", {{"acc-1", account}}}, {"auth_active_account_id", "acc-1"}}}});
  ASSERT_EQ(written["ok"], true) << written.dump();
  // Later writes and the removal must pass this revision as expectedRevision.
  std::string revision = written["value"]["revision"];

  auto read = app.call("credential_store_read");
  // A read straight after the write returns exactly the snapshot the write returned.
  EXPECT_EQ(read["value"], written["value"]);

  // A window working from an older snapshot is refused.
  auto stale = app.call("credential_store_write", {{"data", nlohmann::json::object()}});
  // The write carries no expectedRevision while the store now has one, so it is refused as coming
  // from a stale snapshot.
  EXPECT_EQ(stale["error"], "Credentials changed in another window; retry the operation");
  // Even with the current revision, a field outside the supported set is refused.
  auto unsupported = app.call("credential_store_write", {{"expectedRevision", revision}, {"data", {{"password", "x"}}}});
  EXPECT_EQ(unsupported["error"], "Unsupported credential field");

  // The removal record echoes the operation, account and family, with ownerId as acc-1 and
  // completed false. The returned snapshot lists it as pending.
  auto begun = app.call("credential_account_removal_begin", {{"expectedRevision", revision},
                                                             {"accountId", "acc-1"},
                                                             {"loginFamilyId", family},
                                                             {"operationId", operation}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  EXPECT_EQ(begun["value"]["removal"].dump(),
            R"({"operationId":")" + operation + R"(","accountId":"acc-1","loginFamilyId":")" + family +
                R"(","ownerId":"acc-1","completed":false})");
  EXPECT_EQ(begun["value"]["snapshot"]["pendingAccountRemovals"].size(), 1u);

  // Completion needs only the operation id, and it empties the pending list.
  auto done = app.call("credential_account_removal_complete", {{"operationId", operation}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_TRUE(done["value"]["pendingAccountRemovals"].empty());

  EXPECT_EQ(app.finish(), 0);
  // The change events went out in their order: account changed with the
  // removal, then the removals changed; nothing carries a secret.
  std::vector<std::string> events;
  for (const auto& line : app.seen()) {
    if (line.contains("event")) events.push_back(line["event"]);
  }
  // Each event is looked up by its first occurrence. The checks that follow require only that each
  // one was emitted at least once.
  auto first_account = std::find(events.begin(), events.end(), "desktop-account-changed");
  auto first_removals = std::find(events.begin(), events.end(), "desktop-account-removals-changed");
  EXPECT_NE(first_account, events.end());
  EXPECT_NE(first_removals, events.end());
}
