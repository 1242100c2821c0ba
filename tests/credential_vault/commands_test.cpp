// The four credential commands: checks in their order, session revisions,
// pending clean-up, change events, account removal and the vault lock.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vault_fixture.h"

namespace quorlin::vault {
namespace {

using nlohmann::json;
using testing::Event;
using testing::VaultFixture;

using testing::kConflict;
// Family and operation ids in the hyphenated 36-character form. kFam1 holds hex letters, so an
// upper-cased copy differs. kToken contains "SECRET", which the leak test searches for.
const std::string kFam1 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kFam2 = "11111111-2222-4333-8444-555555555555";
const std::string kOp1 = "0f0e0d0c-0b0a-4909-8807-060504030201";
const std::string kOp2 = "1f0e0d0c-0b0a-4909-8807-060504030201";
const std::string kToken = "SECRET-TOKEN-do-not-leak";

// An account record whose three identity members all equal the id, with loginFamilyId added only
// when a family is given.
json account(const std::string& id, const std::optional<std::string>& family = std::nullopt) {
  json record = {{"id", id}, {"userId", id}, {"verifiedUserId", id}, {"name", "Someone"}};
  if (family) record["loginFamilyId"] = *family;
  return record;
}

// Signed in as "a" (family 1) with a saved second account "b".
json signed_in() {
  return {{"auth_tokens", {{"access", kToken}}},
          {"auth_accounts", {{"a", account("a", kFam1)}, {"b", account("b")}}},
          {"auth_active_account_id", "a"},
          {"oauth_client_proof_v1", {{"identity", "a"}, {"proof", kToken}}}};
}

// Begin replies nest the snapshot under "snapshot", while the other replies carry "revision" at
// the top. A null revision becomes nullopt.
std::optional<std::string> revision_of(const json& snapshot) {
  const json& r = snapshot.contains("snapshot") ? snapshot["snapshot"]["revision"] : snapshot["revision"];
  return r.is_null() ? std::nullopt : std::optional(r.get<std::string>());
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

TEST(CredentialCommands, FirstWriteAndRead) {
  {
    VaultFixture f;
    // f.write(expected, data) sends a credential write through the fixture.
    auto written = f.write(std::nullopt, signed_in());
    ASSERT_TRUE(written.ok()) << written.error();
    // The reply's revision is the one the manifest now names.
    EXPECT_EQ(revision_of(written.value()), f.stored_revision());
    EXPECT_TRUE(written.value()["sessionRevision"].is_string());
    EXPECT_EQ(written.value()["data"], signed_in());
    // The session event comes before the account event, and the account event carries the new
    // active id.
    EXPECT_EQ(names(f.events), (std::vector<std::string>{"desktop-session-changed", "desktop-account-changed"}));
    EXPECT_EQ(f.events[1].payload, "a");
    // A read returns exactly the snapshot that the write replied with.
    EXPECT_EQ(f.read().value(), written.value());
    EXPECT_EQ(f.manifest(), *f.stored_revision() + ":1");
  }
  {
    VaultFixture f;
    // With no active account there is no session, so the session revision stays null and no event
    // is sent.
    auto written = f.write(std::nullopt, {{"auth_tokens", nullptr}});
    ASSERT_TRUE(written.ok());
    EXPECT_TRUE(written.value()["sessionRevision"].is_null());
    EXPECT_TRUE(f.events.empty());
  }
}

TEST(CredentialCommands, ReplyMembersInFixedOrder) {
  VaultFixture f;
  // The raw reply text is checked here, since member order is lost once it is parsed into JSON.
  auto reply = credential_store_write(f.env(), std::nullopt, {{"auth_tokens", nullptr}});
  ASSERT_TRUE(reply.ok());
  const std::string& text = reply.value();
  // rfind(prefix, 0) == 0 is a starts-with test: the reply opens with "revision".
  EXPECT_EQ(text.rfind("{\"revision\":\"", 0), 0u);
  EXPECT_NE(text.find("\",\"sessionRevision\":null,\"data\":{\"auth_tokens\":null},\"pendingAccountRemovals\":[]}"),
            std::string::npos);
}

TEST(CredentialCommands, RevisionMustMatch) {
  VaultFixture f;
  // An expected revision while nothing is stored is a conflict, and nothing is written.
  EXPECT_EQ(f.write("0f0f", signed_in()).error(), kConflict);
  EXPECT_EQ(f.memory.counts().writes, 0u);
  auto first = f.write(std::nullopt, signed_in());
  ASSERT_TRUE(first.ok());
  const std::string rev = *revision_of(first.value());
  std::string upper = rev;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.memory.reset_counts();
  // Both a missing expected revision and a case-changed one conflict with the stored revision,
  // again with no write.
  for (const std::optional<std::string>& expected : {std::optional<std::string>(), std::optional(upper)}) {
    EXPECT_EQ(f.write(expected, json::object()).error(), kConflict);
  }
  EXPECT_EQ(f.memory.counts().writes, 0u);
  // A write of unchanged data still makes a new revision, and emits nothing.
  f.events.clear();
  // A write of identical data still produces a new revision, but no change event.
  auto same = f.write(rev, signed_in());
  ASSERT_TRUE(same.ok());
  EXPECT_NE(revision_of(same.value()), rev);
  EXPECT_TRUE(f.events.empty());
  // The old revision is stale now.
  EXPECT_EQ(f.write(rev, signed_in()).error(), kConflict);
}

TEST(CredentialCommands, UnsupportedFieldIsRefusedBeforeAnythingElse) {
  VaultFixture f;
  // Field names are checked before any load or store call, so the field error wins over the
  // app-data failure. The names are matched exactly, so near misses and case changes are refused.
  f.app_data_available = false;  // a load would fail with another message
  for (const char* name : {"auth_token", "Auth_Tokens", "refresh"}) {
    EXPECT_EQ(f.write(std::nullopt, {{"auth_tokens", nullptr}, {name, 1}}).error(), "Unsupported credential field");
  }
  EXPECT_EQ(f.memory.counts().total(), 0u);
}

// The session revision is renewed only when the active account id, or that account's
// loginFamilyId, changes. A case change or an invalid value counts as a change, as does losing the
// active account. Token refreshes and other record members leave it unchanged.
TEST(CredentialCommands, SessionRevisionFollowsTheSessionIdentity) {
  auto with = [](auto change) {
    json d = signed_in();
    change(d);
    return d;
  };
  struct Case {
    std::string name;
    json data;
    bool renewed;
  };
  const std::vector<Case> cases = {
      {"tokens refreshed", with([](json& d) { d["auth_tokens"] = {{"access", "new"}}; }), false},
      {"other account edited", with([](json& d) { d["auth_accounts"]["b"]["name"] = "x"; }), false},
      {"active record's other members", with([](json& d) { d["auth_accounts"]["a"]["name"] = "x"; }), false},
      {"family changed", with([](json& d) { d["auth_accounts"]["a"]["loginFamilyId"] = kFam2; }), true},
      {"family made invalid", with([](json& d) { d["auth_accounts"]["a"]["loginFamilyId"] = "short"; }), true},
      {"family upper-cased", with([](json& d) {
         std::string up = kFam1;
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["auth_accounts"]["a"]["loginFamilyId"] = up;
       }),
       true},
      {"switched account", with([](json& d) { d["auth_active_account_id"] = "b"; }), true},
      {"signed out", with([](json& d) { d.erase("auth_active_account_id"); }), true},
      {"active id not a string", with([](json& d) { d["auth_active_account_id"] = 5; }), true},
      {"emptied", json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFixture f;
    auto first = f.write(std::nullopt, signed_in()).value();
    auto second = f.write(revision_of(first), c.data);
    ASSERT_TRUE(second.ok()) << second.error();
    // Whether the session revision changed must match the case's expectation.
    EXPECT_EQ(second.value()["sessionRevision"] != first["sessionRevision"], c.renewed);
    // The renewed or kept session revision is persisted, not only returned in the reply.
    EXPECT_EQ(f.read().value()["sessionRevision"], second.value()["sessionRevision"]);
  }
  // Without an active account before and after, the session revision stays absent.
  VaultFixture f;
  // Neither snapshot has an active account.
  auto first = f.write(std::nullopt, {{"auth_tokens", nullptr}}).value();
  auto second = f.write(revision_of(first), json::object()).value();
  EXPECT_TRUE(second["sessionRevision"].is_null());
}

TEST(CredentialCommands, ChangeEventsInOrderWithPayloads) {
  struct Case {
    std::string name;
    json before;
    json after;
    std::vector<Event> events;
  };
  const json accounts = {{"a", account("a")}, {"b", account("b")}};
  // Absent and null active ids differ, and so do integer 1 and float 1.0. Either difference sends
  // only the account event, with a null payload, because neither value is a string. Changing from
  // one string to another, or to absent, also renews the session. The account event carries the
  // new id only when it is a string.
  const std::vector<Case> cases = {
      {"string to absent", {{"auth_active_account_id", "a"}}, json::object(),
       {{"desktop-session-changed", nullptr}, {"desktop-account-changed", nullptr}}},
      {"absent to null", json::object(), {{"auth_active_account_id", nullptr}},
       {{"desktop-account-changed", nullptr}}},
      {"equal string", {{"auth_active_account_id", "a"}}, {{"auth_active_account_id", "a"}}, {}},
      {"other string", {{"auth_active_account_id", "a"}}, {{"auth_active_account_id", "b"}},
       {{"desktop-session-changed", nullptr}, {"desktop-account-changed", "b"}}},
      {"integer to float", {{"auth_active_account_id", 1}}, {{"auth_active_account_id", 1.0}},
       {{"desktop-account-changed", nullptr}}},
      {"other members only", {{"auth_tokens", 1}, {"auth_accounts", accounts}},
       {{"auth_tokens", 2}, {"oauth_client_proof_v1", json::object()}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFixture f;
    auto first = f.write(std::nullopt, c.before).value();
    f.events.clear();
    ASSERT_TRUE(f.write(revision_of(first), c.after).ok());
    // Events are compared whole, names and payloads, in order.
    EXPECT_EQ(f.events, c.events);
  }
}

// State with a pending removal of "b" (signed in as "a", tokens cleared).
struct PendingFixture : VaultFixture {
  // Stores signed-in data with tokens cleared (after the optional change), then begins removing
  // "b" under kOp1. The revision field ends at the post-begin revision, which the tests use as the
  // expected revision.
  explicit PendingFixture(const std::function<void(json&)>& change = nullptr) {
    json d = signed_in();
    d["auth_tokens"] = nullptr;
    if (change) change(d);
    revision = *revision_of(write(std::nullopt, d).value());
    revision = *revision_of(begin(revision, "b", std::nullopt, kOp1).value());
  }
  std::string revision;
};

// While a removal is pending, a write may only keep or shrink the saved accounts. Tokens must be
// null or absent. No new or returned account may appear. Identity members of kept records must
// match exactly, by type too. The active id must be null, absent, or name a kept account. Other
// record members and the proof may change freely.
TEST(CredentialCommands, PendingCleanupRules) {
  auto stored = [] {
    json d = signed_in();
    d["auth_tokens"] = nullptr;
    d["auth_accounts"].erase("b");
    return d;
  };
  auto with = [&](auto change) {
    json d = stored();
    change(d);
    return d;
  };
  struct Case {
    std::string name;
    json data;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"unchanged", stored(), true},
      {"tokens null", with([](json& d) { d["auth_tokens"] = nullptr; }), true},
      {"tokens absent", with([](json& d) { d.erase("auth_tokens"); }), true},
      {"tokens given", with([](json& d) { d["auth_tokens"] = kToken; }), false},
      {"nothing but the proof", {{"oauth_client_proof_v1", 1}}, true},
      {"account dropped", with([](json& d) { d["auth_accounts"] = json::object(); d["auth_active_account_id"] = nullptr; }),
       true},
      {"other member of a record", with([](json& d) { d["auth_accounts"]["a"]["name"] = "x"; }), true},
      {"userId differs", with([](json& d) { d["auth_accounts"]["a"]["userId"] = "z"; }), false},
      {"family dropped", with([](json& d) { d["auth_accounts"]["a"].erase("loginFamilyId"); }), false},
      {"userId null", with([](json& d) { d["auth_accounts"]["a"]["userId"] = nullptr; }), false},
      {"removed account back", with([](json& d) { d["auth_accounts"]["b"] = account("b"); }), false},
      {"new account", with([](json& d) { d["auth_accounts"]["c"] = account("c"); }), false},
      {"accounts not an object", with([](json& d) { d["auth_accounts"] = json::array(); }), false},
      {"record not an object", with([](json& d) { d["auth_accounts"]["a"] = 1; }), false},
      {"active names a saved account", with([](json& d) { d["auth_active_account_id"] = "a"; }), true},
      {"active null", with([](json& d) { d["auth_active_account_id"] = nullptr; }), true},
      {"active names a missing account", with([](json& d) { d["auth_active_account_id"] = "b"; }), false},
      {"active without accounts", {{"auth_active_account_id", "a"}}, false},
      {"active a number", with([](json& d) { d["auth_active_account_id"] = 1; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pending state per case, so one case's write cannot affect the next.
    PendingFixture f;
    auto written = f.write(f.revision, c.data);
    if (c.passes) {
      EXPECT_TRUE(written.ok()) << written.error();
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), "Finish pending device account cleanup before signing in again");
    }
  }
  // An integer identity member is not equal to the same number as a float.
  {
    // The stored id is the integer 1, so a write holding 1.0 alters an identity member.
    PendingFixture f([](json& d) { d["auth_accounts"]["a"]["id"] = 1; });
    json d = stored();
    d["auth_accounts"]["a"]["id"] = 1.0;
    EXPECT_FALSE(f.write(f.revision, d).ok());
    d["auth_accounts"]["a"]["id"] = 1;
    EXPECT_TRUE(f.write(f.revision, d).ok());
  }

  // Completed removals set no rules.
  PendingFixture f;
  // Completing kOp1 clears the pending removal, after which a full signed-in write passes.
  const auto done = f.complete(kOp1).value();
  auto written = f.write(revision_of(done), signed_in());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written.value()["pendingAccountRemovals"], json::array());
  EXPECT_EQ(f.manifest().rfind("v3:", 0), 0u);  // receipts keep the newer manifest form
}

TEST(AccountRemoval, BeginRemovesTheAccountAndRecordsAReceipt) {
  VaultFixture f;
  json d = signed_in();
  d["auth_tokens"] = nullptr;
  // A write with no removals yet uses the plain manifest form.
  const auto first = f.write(std::nullopt, d).value();
  EXPECT_EQ(f.manifest().rfind("v3:", 0), std::string::npos);

  // The active account: session and account change, proof dropped.
  f.events.clear();
  // f.begin(expected, account, family, operation) starts removing an account.
  auto started = f.begin(revision_of(first), "a", kFam1, kOp1);
  ASSERT_TRUE(started.ok()) << started.error();
  // Removing the active account clears the session, the active account and the removal list, in
  // that order.
  EXPECT_EQ(f.events, (std::vector<Event>{{"desktop-session-changed", nullptr},
                                          {"desktop-account-changed", nullptr},
                                          {"desktop-account-removals-changed", nullptr}}));
  const json& snap = started.value()["snapshot"];
  // For these removals the owner id in each receipt equals the removed account's id.
  const json receipt = {{"operationId", kOp1}, {"accountId", "a"}, {"loginFamilyId", kFam1},
                        {"ownerId", "a"},      {"completed", false}};
  EXPECT_EQ(started.value()["removal"], receipt);
  EXPECT_EQ(snap["pendingAccountRemovals"], json::array({receipt}));
  EXPECT_FALSE(snap["data"]["auth_accounts"].contains("a"));
  EXPECT_TRUE(snap["data"]["auth_active_account_id"].is_null());
  EXPECT_FALSE(snap["data"].contains("oauth_client_proof_v1"));
  EXPECT_NE(snap["sessionRevision"], first["sessionRevision"]);
  // Once receipts are stored the manifest uses the v3 form.
  EXPECT_EQ(f.manifest().rfind("v3:", 0), 0u);

  // Another account, not active, under a second operation: only the removals change.
  f.events.clear();
  // "b" has no saved family, so none is given; the active session is untouched.
  auto second = f.begin(revision_of(snap), "b", std::nullopt, kOp2);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(names(f.events), (std::vector<std::string>{"desktop-account-removals-changed"}));
  EXPECT_EQ(second.value()["removal"]["ownerId"], "b");
  EXPECT_EQ(second.value()["snapshot"]["sessionRevision"], snap["sessionRevision"]);
  EXPECT_EQ(second.value()["snapshot"]["pendingAccountRemovals"].size(), 2u);

  // Repeating the first begin: the stored receipt, nothing written, stale revision accepted.
  f.events.clear();
  f.memory.reset_counts();
  // The stale revision is accepted because the operation already has a receipt, which is returned
  // as stored.
  auto repeated = f.begin(revision_of(first), "a", kFam1, kOp1);
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(repeated.value()["removal"], receipt);
  EXPECT_EQ(revision_of(repeated.value()), f.stored_revision());
  EXPECT_EQ(f.memory.counts().writes, 0u);
  EXPECT_TRUE(f.events.empty());
}

// The checks run in this order. First the arguments: the account id must be non-empty, have no
// trailing blank, and be shorter than 129 bytes; the operation id must be in hyphenated form; the
// family must be well formed. Then empty data, then saved tokens, then the record's presence and
// type. Then the saved family must be a valid id, before it is compared with the given one: "saved
// family not a UUID" fails on its form even with no family given.
TEST(AccountRemoval, BeginChecksInOrder) {
  auto state = [](auto change) {
    json d = signed_in();
    d["auth_tokens"] = nullptr;
    change(d);
    return d;
  };
  auto same = [](json&) {};
  struct Case {
    std::string name;
    json data;
    std::string account;
    std::optional<std::string> family;
    std::string operation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"129-byte account id", state(same), std::string(129, 'a'), std::nullopt, kOp1, "Invalid account cleanup identity"},
      {"empty account id", state(same), "", std::nullopt, kOp1, "Invalid account cleanup identity"},
      {"trailing blank", state(same), "b ", std::nullopt, kOp1, "Invalid account cleanup identity"},
      {"32-digit operation id", state(same), "b", std::nullopt, "0f0e0d0c0b0a49098807060504030201",
       "Invalid account cleanup identity"},
      {"bad family argument", state(same), "b", "fam", kOp1, "Invalid account cleanup identity"},
      {"empty data", json::object(), "b", std::nullopt, kOp1, "Saved account changed; retry removal"},
      {"tokens present", signed_in(), "b", std::nullopt, kOp1, "Migrate legacy credentials before removing this account"},
      {"no such account", state(same), "c", std::nullopt, kOp1, "Saved account changed; retry removal"},
      {"record not an object", state([](json& d) { d["auth_accounts"]["b"] = "b"; }), "b", std::nullopt, kOp1,
       "Saved account changed; retry removal"},
      {"family given, none saved", state(same), "b", kFam1, kOp1, "Saved account changed; retry removal"},
      {"family saved, none given", state(same), "a", std::nullopt, kOp1, "Saved account changed; retry removal"},
      {"family differs", state(same), "a", kFam2, kOp1, "Saved account changed; retry removal"},
      {"saved family a number", state([](json& d) { d["auth_accounts"]["b"]["loginFamilyId"] = 7; }), "b", kFam1, kOp1,
       "Invalid saved account login identity"},
      {"saved family not a UUID", state([](json& d) { d["auth_accounts"]["b"]["loginFamilyId"] = "x"; }), "b",
       std::nullopt, kOp1, "Invalid saved account login identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFixture f;
    // The state is written directly each time; only the begin call is expected to fail.
    const auto rev = revision_of(f.write(std::nullopt, c.data).value());
    f.memory.reset_counts();
    f.events.clear();
    auto started = f.begin(rev, c.account, c.family, c.operation);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    // A refused begin writes nothing and sends no event.
    EXPECT_EQ(f.memory.counts().writes, 0u);
    EXPECT_TRUE(f.events.empty());
  }

  // The expected revision is compared last, after the account checks.
  VaultFixture f;
  ASSERT_TRUE(f.write(std::nullopt, state(same)).ok());
  // The missing account "c" is reported even though the revision is wrong. For the valid account
  // "b", the same revision becomes a conflict.
  EXPECT_EQ(f.begin("0000", "c", std::nullopt, kOp1).error(), "Saved account changed; retry removal");
  EXPECT_EQ(f.begin("0000", "b", std::nullopt, kOp1).error(), kConflict);
  EXPECT_EQ(f.begin(std::nullopt, "b", std::nullopt, kOp1).error(), kConflict);
}

TEST(AccountRemoval, OperationIdentityIsKept) {
  PendingFixture f;
  // kOp1 already names the removal of "b" with no family. Reusing it for another account, or with
  // another family, is refused.
  EXPECT_EQ(f.begin(f.revision, "a", kFam1, kOp1).error(), "Account cleanup identity already belongs to another operation");
  EXPECT_EQ(f.begin(f.revision, "b", kFam1, kOp1).error(), "Account cleanup identity already belongs to another operation");
  // The same account again under a new operation: its record is gone.
  EXPECT_EQ(f.begin(f.revision, "b", std::nullopt, kOp2).error(), "Saved account changed; retry removal");
}

TEST(AccountRemoval, CompleteAndRestart) {
  PendingFixture f;
  // An operation with no receipt cannot be completed.
  EXPECT_EQ(f.complete(kOp2).error(), "Account cleanup receipt is unavailable");

  // A restart: a new environment over the same store and folder.
  VaultFixture restarted(&f.memory);
  auto snapshot = restarted.read().value();
  ASSERT_EQ(snapshot["pendingAccountRemovals"].size(), 1u);
  EXPECT_EQ(snapshot["pendingAccountRemovals"][0]["operationId"], kOp1);

  // Completing marks the receipt done. Only the removals event fires, and the data and session
  // revision are kept.
  auto done = restarted.complete(kOp1);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(names(restarted.events), (std::vector<std::string>{"desktop-account-removals-changed"}));
  EXPECT_EQ(done.value()["pendingAccountRemovals"], json::array());
  EXPECT_EQ(done.value()["sessionRevision"], snapshot["sessionRevision"]);
  EXPECT_EQ(done.value()["data"], snapshot["data"]);

  // Completing again and beginning again answer without a write.
  restarted.events.clear();
  // The counters are reset on f.memory because the restarted fixture uses that store.
  f.memory.reset_counts();
  auto again = restarted.complete(kOp1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), done.value());
  // Beginning with a completed operation id needs no expected revision and returns the completed
  // receipt.
  auto begun = restarted.begin(std::nullopt, "b", std::nullopt, kOp1);
  ASSERT_TRUE(begun.ok());
  EXPECT_EQ(begun.value()["removal"]["completed"], true);
  EXPECT_EQ(f.memory.counts().writes, 0u);
  EXPECT_TRUE(restarted.events.empty());
}

TEST(CredentialCommands, FailedCommitKeepsTheVaultAndEmitsNothing) {
  VaultFixture f;
  const auto first = f.write(std::nullopt, signed_in()).value();
  f.events.clear();
  // The manifest write fails, then the commit verification reads another payload.
  f.memory.inject({platform::CredentialOp::kWrite, "auth-v2-head", platform::CredentialFault::kFail, 0, 1});
  EXPECT_EQ(f.write(revision_of(first), json::object()).error(), "Unable to save credentials in the OS vault");
  // Reads: load (manifest, chunk), manifest, read-back, then the verification (manifest, chunk).
  f.memory.inject({platform::CredentialOp::kRead, "", platform::CredentialFault::kAlter, 5, 1});
  EXPECT_EQ(f.write(revision_of(first), json::object()).error(), "Credential vault commit verification failed");
  EXPECT_TRUE(f.events.empty());
  f.memory.clear_faults();
  // Neither failed write changed what reads back.
  EXPECT_EQ(f.read().value(), first);
}

// `data` of `levels` levels, the object itself counted.
json nested_data(int levels) {
  json inner = json::array();
  for (int i = 2; i < levels; ++i) inner = json::array({std::move(inner)});
  return {{"auth_tokens", std::move(inner)}};
}

TEST(CredentialCommands, DataNestedDeeperThanTheDocumentReaderIsRefused) {
  // The stored document wraps `data` in one level: 126 levels of `data` are
  // the deepest that read back.
  VaultFixture f;
  auto deepest = f.write(std::nullopt, nested_data(126));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(f.read().value(), deepest.value());
  f.events.clear();
  const auto writes = f.memory.counts().writes;
  // One level too deep is refused while encoding, before any store write or event.
  EXPECT_EQ(f.write(revision_of(deepest.value()), nested_data(127)).error(), "Unable to encode credentials");
  EXPECT_EQ(f.memory.counts().writes, writes);
  EXPECT_TRUE(f.events.empty());
  // The vault still reads, as it was.
  EXPECT_EQ(f.read().value(), deepest.value());
}

TEST(CredentialCommands, MigrationThroughAWrite) {
  VaultFixture f;
  // A legacy file exists but the store is empty.
  f.write_legacy(R"({"auth_tokens":"legacy"})");
  // The write expects no vault, yet it gets a conflict. Legacy data is moved into the store first
  // and gets a revision. The legacy file is then removed.
  EXPECT_EQ(f.write(std::nullopt, json::object()).error(), kConflict);
  EXPECT_FALSE(std::filesystem::exists(f.legacy_path()));
  auto snapshot = f.read().value();
  EXPECT_EQ(snapshot["data"], json({{"auth_tokens", "legacy"}}));
  // The migrated data has no active account, so there is no session revision.
  EXPECT_TRUE(snapshot["sessionRevision"].is_null());
  EXPECT_TRUE(f.events.empty());
}

TEST(CredentialCommands, NoSecretReachesErrorsOrEvents) {
  VaultFixture f;
  std::vector<std::string> texts;
  auto note = [&](const Result<json>& r) {
    if (!r.ok()) texts.push_back(r.error());
  };
  const auto first = f.write(std::nullopt, signed_in()).value();
  // The failures collected below are a conflict, an unsupported field named by the token, a begin
  // refused while tokens are stored, a locked store, and a read with the head erased and a legacy
  // file keyed by the token. Event payloads are added as well.
  note(f.write(std::nullopt, signed_in()));
  note(f.write(revision_of(first), {{kToken, kToken}}));
  note(f.begin(revision_of(first), "a", kFam1, kOp1));
  f.memory.set_locked(true);
  note(f.write(revision_of(first), signed_in()));
  f.memory.set_locked(false);
  f.write_legacy("{\"" + kToken + "\":1}");
  f.memory.erase(testing::kService, "auth-v2-head");
  note(f.read());
  for (const auto& e : f.events) texts.push_back(e.payload.dump());
  // The lower bound keeps the check from passing on too few texts.
  ASSERT_GE(texts.size(), 5u);
  for (const auto& t : texts) EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
}

// A store whose every call throws: a command that fails this way while
// holding the vault lock poisons it for the rest of the process.
class ThrowingStore final : public platform::CredentialStore {
 protected:
  // Every entry operation throws instead of returning a result, so the exception escapes through a
  // command.
  Result<std::optional<platform::SecretBytes>, platform::CredentialError> read_entry(
      const platform::CredentialName&) override {
    throw std::runtime_error("store failure");
  }
  Result<void, platform::CredentialError> write_entry(const platform::CredentialName&,
                                                      std::span<const std::uint8_t>) override {
    throw std::runtime_error("store failure");
  }
  Result<platform::RemoveOutcome, platform::CredentialError> remove_entry(const platform::CredentialName&) override {
    throw std::runtime_error("store failure");
  }
};

// The fixture over the throwing store must let the exception through. Afterwards all four commands
// on a fresh fixture answer busy without any store call. The field check still answers first,
// since it runs before the lock. The child exits 0 only if all of this holds.
TEST(VaultLockDeathTest, PoisonedLockAnswersBusy) {
  // In a child process, since poisoning lasts for the rest of the process.
  EXPECT_EXIT(
      {
        ThrowingStore throwing;
        VaultFixture broken(&throwing);
        bool threw = false;
        try {
          (void)broken.read();
        } catch (const std::runtime_error&) {
          threw = true;
        }
        VaultFixture f;
        const bool busy = f.read().error() == "Credential vault busy" &&
                          f.write(std::nullopt, json::object()).error() == "Credential vault busy" &&
                          f.begin(std::nullopt, "a", std::nullopt, kOp1).error() == "Credential vault busy" &&
                          f.complete(kOp1).error() == "Credential vault busy" &&
                          f.write(std::nullopt, {{"x", 1}}).error() == "Unsupported credential field" &&
                          f.memory.counts().total() == 0;
        std::exit(threw && busy ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorlin::vault
