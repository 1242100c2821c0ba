// Loading the vault and the one-time migration of the older `auth.json`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credential_vault/chunked_storage.h"
#include "credential_vault/document.h"
#include "credential_vault/loader.h"
#include "vault_fixture.h"

namespace quorlin::vault {
namespace {

using testing::kService;
using testing::VaultFixture;

// Plants a stored document by hand, without a write: the head entry gets the older manifest form
// "revision:1" (no "v3:" prefix), and chunk 0 holds the whole text. The default revision "abc" is
// the one the Failures case passes as its expected revision.
void store_document(VaultFixture& f, const std::string& text, const std::string& revision = "abc") {
  const std::string head = revision + ":1";
  f.memory.put(kService, "auth-v2-head", std::vector<std::uint8_t>(head.begin(), head.end()));
  f.memory.put(kService, vault_chunk_entry_name(revision, 0), std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Loads through the fixture's in-memory store. When app_data_available is false, the folder is
// passed as nullopt, and the Failures case expects "Application data directory unavailable".
Result<LoadedVault> load(VaultFixture& f) {
  return load_vault_document(f.memory, f.app_data_available ? std::optional(f.dir.path()) : std::nullopt, kService);
}

// With an empty store and no auth.json, the load gives no revision and empty data, with zero store
// writes. The read command then renders that empty state with null revisions and an empty removal
// list.
TEST(VaultLoad, NothingStoredNoLegacyFile) {
  VaultFixture f;
  auto loaded = load(f);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->revision);
  EXPECT_TRUE(loaded->document.data.empty());
  EXPECT_EQ(f.memory.counts().writes, 0u);
  EXPECT_EQ(f.read().value().dump(),
            R"({"data":{},"pendingAccountRemovals":[],"revision":null,"sessionRevision":null})");
}

TEST(VaultLoad, LegacyMigration) {
  // An object padded with white space to exactly `size` bytes.
  auto of_size = [](std::size_t size) {
    const std::string object = R"({"auth_tokens":"t"})";
    return object + std::string(size - object.size(), ' ');
  };
  struct Case {
    std::string name;
    std::string content;  // empty: a folder named auth.json
    std::string error;    // empty: migrated
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"values as they are", R"({"auth_tokens":null,"auth_accounts":{"b":[1,2.5,{"x":true}],"a":{}}})", ""},
      {"white space around", " \n{\"auth_active_account_id\":\"a\"}\r\n\t ", ""},
      {"repeated name keeps last", R"({"auth_tokens":1,"auth_tokens":2})", ""},
      {"exactly 1 MiB", of_size(1048576), ""},
      {"1 MiB and a byte", of_size(1048577), "Legacy credential file exceeds migration limit"},
      {"array", "[]", "Invalid legacy credentials; original file preserved"},
      {"string", "\"text\"", "Invalid legacy credentials; original file preserved"},
      {"not JSON", "{auth_tokens:1}", "Invalid legacy credentials; original file preserved"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "Invalid legacy credentials; original file preserved"},
      {"text after the object", "{} x", "Invalid legacy credentials; original file preserved"},
      {"128 levels", "{\"auth_tokens\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "Invalid legacy credentials; original file preserved"},
      // The document wraps the file's object in one more level: 126 levels
      // are the deepest file whose migrated document still reads back.
      {"126 levels", "{\"auth_tokens\":" + std::string(125, '[') + std::string(125, ']') + "}", ""},
      {"127 levels", "{\"auth_tokens\":" + std::string(126, '[') + std::string(126, ']') + "}",
       "Unable to encode credentials"},
      {"name in other case", R"({"Auth_Tokens":1})",
       "Unexpected legacy credential file contents; original file preserved"},
      {"unknown field", R"({"auth_tokens":1,"refresh":2})",
       "Unexpected legacy credential file contents; original file preserved"},
      {"folder named auth.json", "", "Unable to read legacy credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so files, stored entries and write counts from one case cannot
    // leak into the next.
    VaultFixture f;
    // An empty content makes a folder at the legacy path, which the loader cannot read as a file.
    if (c.content.empty()) {
      std::filesystem::create_directory(f.legacy_path());
    } else {
      f.write_legacy(c.content);
    }
    auto loaded = load(f);
    // Every refused case keeps auth.json on disk and shows zero writes. A failed migration never
    // stores a partial document, and it leaves the file as the only copy.
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), c.error);
      EXPECT_TRUE(std::filesystem::exists(f.legacy_path()));
      EXPECT_EQ(f.memory.counts().writes, 0u);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // On success, the returned revision is the one the head entry holds, the manifest is written
    // in the older "rev:1" form, the file is gone, and the document is flagged as migrated.
    ASSERT_TRUE(loaded->revision);
    EXPECT_EQ(f.stored_revision(), loaded->revision);
    EXPECT_EQ(f.manifest(), *loaded->revision + ":1");  // the older manifest form
    EXPECT_FALSE(std::filesystem::exists(f.legacy_path()));
    EXPECT_TRUE(loaded->document.migrated_legacy);
    // The migrated data equals the file parsed by nlohmann::json. So a repeated name keeps its
    // last value, and values are kept as they are, nulls and nested arrays included.
    EXPECT_EQ(loaded->document.data, nlohmann::json::parse(c.content));
    // A later load reads the stored document, not a file.
    auto again = load(f);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->revision, loaded->revision);
    EXPECT_EQ(again->document.data, loaded->document.data);
  }
}

// A failing store write makes the migration fail with the save error while auth.json stays. Once
// the faults are cleared, the same file migrates and is removed.
TEST(VaultLoad, MigrationWhoseWriteFailsKeepsTheFile) {
  VaultFixture f;
  f.write_legacy("{}");
  f.memory.inject({platform::CredentialOp::kWrite, "", platform::CredentialFault::kFail});
  auto loaded = load(f);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Unable to save credentials in the OS vault");
  EXPECT_TRUE(std::filesystem::exists(f.legacy_path()));
  f.memory.clear_faults();
  EXPECT_TRUE(load(f).ok());
  EXPECT_FALSE(std::filesystem::exists(f.legacy_path()));
}

TEST(VaultLoad, MigrationThatDoesNotReadBackKeepsTheFile) {
  VaultFixture f;
  f.write_legacy(R"({"auth_tokens":"t"})");
  // The manifest is read by the load, by the write's revision check and by
  // its commit verification; the fourth read is the migration's read-back.
  f.memory.inject({platform::CredentialOp::kRead, "auth-v2-head", platform::CredentialFault::kFail, 3, 1});
  // The write has committed, but the read-back fails, so the load reports an error and keeps the
  // file.
  auto loaded = load(f);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(std::filesystem::exists(f.legacy_path()));
  // The vault holds the migrated document: the next load reads it and only
  // then removes the file.
  auto again = load(f);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->document.migrated_legacy);
  EXPECT_EQ(again->document.data["auth_tokens"], "t");
  EXPECT_FALSE(std::filesystem::exists(f.legacy_path()));
}

// Whether a leftover auth.json is touched depends only on the stored document's migrated_legacy
// flag, not on the file's contents.
TEST(VaultLoad, LegacyFileBesideAStoredDocument) {
  {
    // Not migrated: the file is neither read nor deleted.
    VaultFixture f;
    store_document(f, R"({"data":{"auth_tokens":"t"},"migrated_legacy":false})");
    f.write_legacy("not json");
    auto loaded = load(f);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->document.data["auth_tokens"], "t");
    EXPECT_TRUE(std::filesystem::exists(f.legacy_path()));
  }
  {
    // Migrated: a file still there is deleted.
    VaultFixture f;
    store_document(f, R"({"data":{},"migrated_legacy":true})");
    f.write_legacy("{}");
    ASSERT_TRUE(load(f).ok());
    EXPECT_FALSE(std::filesystem::exists(f.legacy_path()));
  }
  {
    // Migrated, and the path cannot be deleted: every load fails.
    VaultFixture f;
    store_document(f, R"({"data":{},"migrated_legacy":true})");
    // A folder with content at the legacy path, so deleting that path fails.
    std::filesystem::create_directories(f.legacy_path() / "inside");
    // Looping twice shows that the removal failure repeats on every load rather than being
    // reported once and then passed over. The read command fails the same way.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(load(f).error(), "Unable to remove migrated plaintext credentials");
    EXPECT_EQ(f.read().error(), "Unable to remove migrated plaintext credentials");
  }
}

TEST(VaultLoad, Failures) {
  {
    VaultFixture f;
    // The stored document is valid here, so the only failure left is the missing data folder.
    store_document(f, R"({"data":{}})");
    f.app_data_available = false;
    EXPECT_EQ(load(f).error(), "Application data directory unavailable");
  }
  {
    VaultFixture f;
    // A repeated "data" name is refused in a stored document, unlike in the legacy file, where the
    // last value wins.
    store_document(f, R"({"data":{},"data":{}})");
    EXPECT_EQ(load(f).error(), "Invalid protected credential data");
    // The expected revision "abc" matches the planted manifest, so the error comes from the
    // invalid stored document rather than from a conflict. This shows a write reads and checks
    // what is stored before it replaces it.
    EXPECT_EQ(f.write("abc", nlohmann::json::object()).error(), "Invalid protected credential data");
  }
  {
    VaultFixture f;
    // A locked store is reported with its own message, before any document is read.
    f.memory.set_locked(true);
    EXPECT_EQ(load(f).error(), "Credential vault is locked or unavailable");
  }
}

// Receipts must carry a hyphenated UUID of either letter case as the operation id, matching their
// key. The account id must be 1 to 128 bytes, with no white space at either end (a no-break space
// counts, an inner blank is allowed). An ownerId, if present, must equal the account id, and a
// loginFamilyId, if present, must be a UUID. Any breach fails the whole load.
TEST(VaultLoad, StoredReceiptsAreValidated) {
  const std::string op = "0f0e0d0c-0b0a-4909-8807-060504030201";
  const std::string fam = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  auto doc = [&](const std::string& key, const std::string& removal) {
    // For example, doc("K", "R") gives {"data":{},"account_removals":{"K":R}}.
    return R"({"data":{},"account_removals":{")" + key + R"(":)" + removal + "}}";
  };
  auto rec = [](const std::string& op_id, const std::string& account, const std::string& rest = "") {
    // account is raw JSON text, quotes included, so cases can place any string. rest must begin
    // with a comma, since it is spliced in before "completed".
    return R"({"operationId":")" + op_id + R"(","accountId":)" + account + rest + R"(,"completed":false})";
  };
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  std::string upper_op = op;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : upper_op) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"plain", doc(op, rec(op, "\"acc\"")), true},
      {"upper-case operation id", doc(upper_op, rec(upper_op, "\"acc\"")), true},
      {"with family and owner", doc(op, rec(op, "\"acc\"", R"(,"loginFamilyId":")" + fam + R"(","ownerId":"acc")")),
       true},
      {"128-byte account id", doc(op, rec(op, "\"" + std::string(128, 'a') + "\"")), true},
      {"account id with inner blank", doc(op, rec(op, "\"a b\"")), true},
      {"129-byte account id", doc(op, rec(op, "\"" + std::string(129, 'a') + "\"")), false},
      {"empty account id", doc(op, rec(op, "\"\"")), false},
      {"leading blank", doc(op, rec(op, "\" acc\"")), false},
      {"trailing no-break space", doc(op, rec(op, "\"acc\u00a0\"")), false},
      {"owner differs", doc(op, rec(op, "\"acc\"", R"(,"ownerId":"other")")), false},
      {"key differs", doc(fam, rec(op, "\"acc\"")), false},
      {"braced operation id", doc("{" + op + "}", rec("{" + op + "}", "\"acc\"")), false},
      {"32 digits", doc("0f0e0d0c0b0a49098807060504030201", rec("0f0e0d0c0b0a49098807060504030201", "\"acc\"")),
       false},
      {"bad family", doc(op, rec(op, "\"acc\"", R"(,"loginFamilyId":"fam")")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFixture f;
    // Each receipt case is planted directly as stored text, since a write would not accept the
    // invalid ones.
    store_document(f, c.text);
    auto loaded = load(f);
    if (c.valid) {
      EXPECT_TRUE(loaded.ok()) << loaded.error();
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), "Invalid protected account cleanup receipt");
    }
  }
}

}  // namespace
}  // namespace quorlin::vault
