// Chunked, revisioned storage of the vault's byte string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credential_vault/chunked_storage.h"
#include "platform/credstore/memory_credential_store.h"
#include "vault_fixture.h"

namespace quorlin::vault {
namespace {

using platform::CredentialFault;
using platform::CredentialOp;
using platform::MemoryCredentialStore;

using testing::kConflict;
using testing::kService;
// Three distinct revisions; only kRev1 holds hex letters, so upper-casing it gives a different
// string, which the compare-and-swap test needs to show that revisions are compared exactly.
const std::string kRev1 = "1111aaaa-1111-4111-8111-11111111111a";
const std::string kRev2 = "22222222-2222-4222-8222-222222222222";
const std::string kRev3 = "33333333-3333-4333-8333-333333333333";

// Deterministic bytes: byte i is (i * 31 + seed) truncated to 8 bits, e.g. i = 9, seed = 1 gives
// 280, stored as 24. Different seeds give different payloads of the same size, so a read that
// returns the wrong revision's chunks fails the byte comparison.
std::vector<std::uint8_t> payload_of(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

std::string manifest_text(const MemoryCredentialStore& store) {
  auto head = store.peek(kService, VAULT_MANIFEST_ENTRY);
  return head ? std::string(head->view()) : std::string("<none>");
}

// Reads through the public read path and checks both the revision in the manifest and the joined
// payload, byte for byte.
void expect_vault(MemoryCredentialStore& store, const std::string& revision, const std::vector<std::uint8_t>& bytes) {
  auto read = read_vault(store, kService);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read.value().has_value());
  EXPECT_EQ(read.value()->revision, revision);
  EXPECT_TRUE(platform::bytes_equal(read.value()->payload.bytes(), bytes));
}

// Two manifest forms are accepted: "<revision>:<count>" and "v3:<revision>:<count>". The "v3"
// prefix is case-sensitive: "V3:abc:5" is read as the plain form with revision "V3", which is
// refused because 'V' is not a lower-case hex letter.
TEST(VaultManifest, ParsesBothFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string revision = {};
    std::uint64_t count = 0;
    bool v3 = false;
  };
  // The cases show the checks and their order. Non-UTF-8 bytes or a missing colon are reported as
  // a manifest error. An empty or non-hex revision is a revision error. For the count, leading
  // zeros pass ("007" is 7), the range is 1 to 525, and signs, blanks, extra colons and values
  // past 64 bits are refused. Legacy "abc:5:6" splits at the first colon, leaving "5:6" as the
  // count. A '+' passes only before digits in the v3 form.
  const std::vector<Case> cases = {
      {"v3:abc-1:+5", "", "abc-1", 5, true},
      {"abc:007", "", "abc", 7, false},
      {"abc:525", "", "abc", 525, false},
      {"ABCDEF-0123456789abcdef:1", "", "ABCDEF-0123456789abcdef", 1, false},
      {"V3:abc:5", "Invalid credential revision"},
      {":5", "Invalid credential revision"},
      {"v3::5", "Invalid credential revision"},
      {"abg:5", "Invalid credential revision"},
      {"abc", "Invalid credential manifest"},
      {"v3:abc", "Invalid credential manifest"},
      {"abc\xff:5", "Invalid credential manifest"},
      {"abc:", "Invalid credential chunk count"},
      {"abc:0", "Invalid credential chunk count"},
      {"abc:526", "Invalid credential chunk count"},
      {"abc:5:6", "Invalid credential chunk count"},
      {"abc: 5", "Invalid credential chunk count"},
      {"abc:5 ", "Invalid credential chunk count"},
      {"abc:+", "Invalid credential chunk count"},
      {"abc:-1", "Invalid credential chunk count"},
      {"abc:18446744073709551617", "Invalid credential chunk count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parse result exposes the revision, the chunk count and whether the v3 prefix was
    // present.
    auto parsed = parse_vault_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->revision, c.revision);
      EXPECT_EQ(parsed->chunk_count, c.count);
      EXPECT_EQ(parsed->is_v3, c.v3);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Chunk entries are named "auth-v2-<revision>-<index>", with the index in plain decimal.
  EXPECT_EQ(vault_chunk_entry_name("abc", 12), "auth-v2-abc-12");
}

// Chunks hold 2000 bytes, and a vault holds at most 525 of them. 2001 bytes give 2 chunks with 1
// byte in the last. 1048576 = 524 * 2000 + 576 gives 525 chunks, the last 576 bytes long. One more
// byte would need chunk 526, so it is refused, as is an empty payload.
TEST(VaultWrite, PayloadSizesAtTheLimits) {
  struct Case {
    std::size_t size;
    std::size_t chunks;  // 0: refused
    std::size_t last_chunk;
  };
  const std::vector<Case> cases = {
      {0, 0, 0}, {1, 1, 1}, {2000, 1, 2000}, {2001, 2, 1}, {1048576, 525, 576}, {1048577, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    MemoryCredentialStore store;
    const auto payload = payload_of(c.size);
    // Arguments: store, service, expected current revision (nullopt when nothing should be stored
    // yet), new revision, payload, and whether to write the v3 manifest form.
    auto written = write_vault(store, kService, std::nullopt, kRev1, payload, false);
    if (c.chunks == 0) {
      // Refused sizes are caught before the store is touched at all.
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), "Invalid credential payload size");
      EXPECT_EQ(store.counts().total(), 0u);  // nothing read or written
      EXPECT_EQ(store.entry_count(), 0u);
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error();
    // A first write with the v3 flag off uses the plain "<revision>:<count>" form.
    EXPECT_EQ(manifest_text(store), kRev1 + ":" + std::to_string(c.chunks));
    // One entry per chunk plus the manifest.
    EXPECT_EQ(store.entry_count(), c.chunks + 1);
    EXPECT_EQ(store.peek(kService, vault_chunk_entry_name(kRev1, c.chunks - 1))->size(), c.last_chunk);
    if (c.chunks > 1) {
      EXPECT_EQ(store.peek(kService, vault_chunk_entry_name(kRev1, 0))->size(), 2000u);
    }
    // n + 1 writes, 2n + 2 reads; nothing deleted on a first write.
    EXPECT_EQ(store.counts().writes, c.chunks + 1);
    // The counts fit this sequence: one head read before writing, a read-back of each of the n
    // chunks, then a commit check that reads the head and all n chunks again, for 2n + 2 reads.
    EXPECT_EQ(store.counts().reads, 2 * c.chunks + 2);
    EXPECT_EQ(store.counts().removes, 0u);
    expect_vault(store, kRev1, payload);
  }
}

// write_vault swaps the vault only when the expected revision equals the stored one.
TEST(VaultWrite, CompareAndSwapOnTheRevision) {
  MemoryCredentialStore store;
  const auto first = payload_of(2500, 1);
  const auto second = payload_of(100, 2);
  // Expected revision while nothing is stored.
  EXPECT_EQ(write_vault(store, kService, kRev1, kRev2, first, false).error(), kConflict);
  // The refused first attempt wrote nothing.
  EXPECT_EQ(store.entry_count(), 0u);
  ASSERT_TRUE(write_vault(store, kService, std::nullopt, kRev1, first, false).ok());

  struct Case {
    std::optional<std::string> expected;
    std::string new_revision;
    std::string error;
  };
  // A case-changed copy of the stored revision must still count as a mismatch.
  std::string upper = kRev1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A missing or wrong expected revision gives a conflict. Reusing the stored revision is refused.
  // A non-hex or empty new revision is refused. "ab:cd" would produce the manifest "ab:cd:<n>",
  // which parses as revision "ab" with count "cd:<n>", hence the chunk count error.
  const std::vector<Case> refused = {
      {std::nullopt, kRev2, std::string(kConflict)},
      {kRev3, kRev2, std::string(kConflict)},
      {upper, kRev2, std::string(kConflict)},
      {kRev1, kRev1, "Credential revision must change"},
      {kRev1, "abcg", "Invalid credential revision"},
      {kRev1, "", "Invalid credential revision"},
      {kRev1, "ab:cd", "Invalid credential chunk count"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.new_revision);
    // Zeroing the counters makes the check below cover only this refused attempt.
    store.reset_counts();
    auto w = write_vault(store, kService,
                         c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt, c.new_revision,
                         second, false);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.error);
    EXPECT_EQ(store.counts().writes + store.counts().removes, 0u);  // no entry touched
    // The original 2500-byte vault must still read back intact after every refusal.
    expect_vault(store, kRev1, first);
  }

  // 100 bytes fit in one chunk, and both chunks of the 2500-byte kRev1 vault are removed after the
  // commit.
  ASSERT_TRUE(write_vault(store, kService, kRev1, kRev2, second, false).ok());
  expect_vault(store, kRev2, second);
  // The previous revision's chunks are gone.
  EXPECT_EQ(store.users(kService), (std::vector<std::string>{"auth-v2-" + kRev2 + "-0", "auth-v2-head"}));
}

// The flag can only move the manifest to the v3 form. Once the head is v3, a later write with the
// flag off still writes v3. A fresh store with the flag on gets v3 at once.
TEST(VaultWrite, ManifestFormIsStickyOnceV3) {
  MemoryCredentialStore store;
  const auto p = payload_of(10);
  ASSERT_TRUE(write_vault(store, kService, std::nullopt, kRev1, p, false).ok());
  EXPECT_EQ(manifest_text(store), kRev1 + ":1");
  ASSERT_TRUE(write_vault(store, kService, kRev1, kRev2, p, false).ok());
  EXPECT_EQ(manifest_text(store), kRev2 + ":1");
  ASSERT_TRUE(write_vault(store, kService, kRev2, kRev3, p, true).ok());
  EXPECT_EQ(manifest_text(store), "v3:" + kRev3 + ":1");
  ASSERT_TRUE(write_vault(store, kService, kRev3, kRev1, p, false).ok());
  EXPECT_EQ(manifest_text(store), "v3:" + kRev1 + ":1");

  MemoryCredentialStore fresh;
  ASSERT_TRUE(write_vault(fresh, kService, std::nullopt, kRev1, p, true).ok());
  EXPECT_EQ(manifest_text(fresh), "v3:" + kRev1 + ":1");
}

// The stored head cannot be parsed. The reply is a manifest error, not a conflict, so the head is
// parsed before the expected revision is compared, and nothing is written.
TEST(VaultWrite, DamagedManifestBlocksEveryWrite) {
  MemoryCredentialStore store;
  const std::string damaged = "not a manifest";
  // put writes the entry directly, outside write_vault.
  store.put(kService, VAULT_MANIFEST_ENTRY, std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()));
  auto w = write_vault(store, kService, kRev1, kRev2, payload_of(5), false);
  EXPECT_EQ(w.error(), "Invalid credential manifest");
  EXPECT_EQ(store.counts().writes, 0u);
}

// A write that fails before or at its commit leaves the previous vault
// readable, whatever step failed.
TEST(VaultWrite, FailuresLeaveThePreviousVaultReadable) {
  // 5000 bytes split as 2000, 2000, 1000; 6500 bytes as 2000, 2000, 2000, 500.
  const auto old_payload = payload_of(5000, 1);  // 3 chunks
  const auto new_payload = payload_of(6500, 2);  // 4 chunks
  struct Case {
    std::string name;
    platform::CredentialFaultRule rule;
    std::string error;
  };
  // Chunk 2 of the new revision has no counterpart in the old vault, so a fault on it affects only
  // the write in progress.
  const std::string chunk2 = vault_chunk_entry_name(kRev2, 2);
  // Each rule names an operation, an entry and a fault. In these cases the fourth member is 0 to
  // hit the first matching call and 1 to hit the second. Failures during the read-back and during
  // the commit check produce different messages. A missing chunk at commit surfaces as the read
  // path's own "Credential chunk missing". A failed head write or head read is reported as a store
  // failure.
  const std::vector<Case> cases = {
      {"chunk 0 write fails", {CredentialOp::kWrite, vault_chunk_entry_name(kRev2, 0), CredentialFault::kFail},
       "Unable to save credentials in the OS vault"},
      {"chunk 2 reads back altered", {CredentialOp::kRead, chunk2, CredentialFault::kAlter, 0, 1},
       "Credential vault write verification failed"},
      {"chunk 2 reads back missing", {CredentialOp::kRead, chunk2, CredentialFault::kMissing, 0, 1},
       "Credential vault write verification failed"},
      {"chunk 2 read-back fails", {CredentialOp::kRead, chunk2, CredentialFault::kFail, 0, 1},
       "Credential vault is locked or unavailable"},
      {"chunk 2 stored altered", {CredentialOp::kWrite, chunk2, CredentialFault::kAlter},
       "Credential vault write verification failed"},
      {"manifest write fails", {CredentialOp::kWrite, std::string(VAULT_MANIFEST_ENTRY), CredentialFault::kFail, 0, 1},
       "Unable to save credentials in the OS vault"},
      // The second read of chunk 2 is the commit verification.
      {"commit verification reads altered bytes", {CredentialOp::kRead, chunk2, CredentialFault::kAlter, 1, 1},
       "Credential vault commit verification failed"},
      {"commit verification finds a chunk missing", {CredentialOp::kRead, chunk2, CredentialFault::kMissing, 1, 1},
       "Credential chunk missing"},
      {"commit verification cannot read the manifest",
       {CredentialOp::kRead, std::string(VAULT_MANIFEST_ENTRY), CredentialFault::kFail, 1, 1},
       "Credential vault is locked or unavailable"},
      {"commit verification reads another manifest",
       {CredentialOp::kRead, std::string(VAULT_MANIFEST_ENTRY), CredentialFault::kMissing, 1, 1},
       "Credential vault commit verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    // The old vault is written in the v3 form, and the new write has the flag off, so the
    // unchanged manifest text also shows that the old v3 head was not rewritten.
    ASSERT_TRUE(write_vault(store, kService, std::nullopt, kRev1, old_payload, true).ok());
    const std::string old_manifest = manifest_text(store);
    store.inject(c.rule);
    auto w = write_vault(store, kService, kRev1, kRev2, new_payload, false);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.error);
    // Faults are cleared so the checks below see what the store really holds.
    store.clear_faults();
    EXPECT_EQ(manifest_text(store), old_manifest);
    expect_vault(store, kRev1, old_payload);
    // And the next write from the old revision goes through.
    ASSERT_TRUE(write_vault(store, kService, kRev1, kRev3, new_payload, false).ok());
    expect_vault(store, kRev3, new_payload);
  }
}

// The commit check cannot see the head it just wrote. The vault then reads as absent, and a later
// write expecting nothing passes, so the failed first write left no head behind.
TEST(VaultWrite, FailedFirstWriteLeavesNoVault) {
  MemoryCredentialStore store;
  store.inject({CredentialOp::kRead, std::string(VAULT_MANIFEST_ENTRY), CredentialFault::kMissing, 1, 1});
  auto w = write_vault(store, kService, std::nullopt, kRev1, payload_of(10), false);
  EXPECT_EQ(w.error(), "Credential vault commit verification failed");
  store.clear_faults();
  auto read = read_vault(store, kService);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value().has_value());
  EXPECT_TRUE(write_vault(store, kService, std::nullopt, kRev2, payload_of(10), false).ok());
}

// 4500 bytes make 3 old chunks. Removing chunk 1 fails, yet the write still succeeds, and the
// removal continues to chunks 0 and 2. Only the chunk whose removal failed remains.
TEST(VaultWrite, FailedCleanupOfOldChunksStillSucceeds) {
  MemoryCredentialStore store;
  const auto p = payload_of(4500);
  ASSERT_TRUE(write_vault(store, kService, std::nullopt, kRev1, p, false).ok());
  store.inject({CredentialOp::kRemove, vault_chunk_entry_name(kRev1, 1), CredentialFault::kFail});
  ASSERT_TRUE(write_vault(store, kService, kRev1, kRev2, p, false).ok());
  expect_vault(store, kRev2, p);
  EXPECT_TRUE(store.peek(kService, vault_chunk_entry_name(kRev1, 1)));
  EXPECT_FALSE(store.peek(kService, vault_chunk_entry_name(kRev1, 0)));
  EXPECT_FALSE(store.peek(kService, vault_chunk_entry_name(kRev1, 2)));
}

TEST(VaultRead, ChunkRules) {
  // Helpers that store raw entries directly, bypassing write_vault, to build manifests and chunks
  // the writer itself would never produce.
  auto put = [](MemoryCredentialStore& s, std::string_view user, const std::vector<std::uint8_t>& b) { s.put(kService, user, b); };
  auto text = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  {
    // An empty store is not an error: the read succeeds with no vault.
    MemoryCredentialStore store;
    auto none = read_vault(store, kService);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
  }
  {
    // Short and empty chunks are joined as they stand; 2000 bytes is fine.
    MemoryCredentialStore store;
    // The chunks are joined in index order with no minimum size check: 2000 + 0 + 2 = 2002 bytes.
    put(store, VAULT_MANIFEST_ENTRY, text("abc:3"));
    put(store, "auth-v2-abc-0", payload_of(2000));
    put(store, "auth-v2-abc-1", {});
    put(store, "auth-v2-abc-2", text("xy"));
    auto read = read_vault(store, kService);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value()->payload.size(), 2002u);
  }
  {
    MemoryCredentialStore store;
    put(store, VAULT_MANIFEST_ENTRY, text("abc:2"));
    // A 2001-byte chunk is refused even though the total would fit.
    put(store, "auth-v2-abc-0", payload_of(2001));
    put(store, "auth-v2-abc-1", text("x"));
    EXPECT_EQ(read_vault(store, kService).error(), "Invalid credential chunk size");
  }
  {
    MemoryCredentialStore store;
    // The manifest claims 2 chunks, but only chunk 0 exists.
    put(store, VAULT_MANIFEST_ENTRY, text("v3:abc:2"));
    put(store, "auth-v2-abc-0", text("x"));
    EXPECT_EQ(read_vault(store, kService).error(), "Credential chunk missing");
  }
  {
    MemoryCredentialStore store;
    // A locked store maps to one fixed message, whatever the read was after.
    store.set_locked(true);
    EXPECT_EQ(read_vault(store, kService).error(), "Credential vault is locked or unavailable");
  }
}

}  // namespace
}  // namespace quorlin::vault
