/*
 * Stores a byte payload in a credential store as numbered chunk entries plus one manifest entry
 * that names the current revision and its chunk count. Readers go through read_vault, which reads
 * only the chunks the manifest names. write_vault first writes and checks the new chunks, then
 * replaces the manifest as the commit point, reads the whole vault back, and only then removes the
 * previous revision's chunks. The revision also serves as a compare-and-swap token. Because chunk
 * names carry the revision, a write never overwrites the chunks that the current manifest points
 * to.
 */
#include "credential_vault/chunked_storage.h"

#include <charconv>
#include <fmt/format.h>

#include "util/text.h"

namespace quorlin::vault {
namespace {

using platform::CredentialError;
using platform::CredentialStore;
using platform::SecretBytes;

// These are user-facing messages. kRevisionConflict has the same text as the conflict message in
// the commands layer.
constexpr std::string_view kInvalidPayloadSize = "Invalid credential payload size";
constexpr std::string_view kInvalidManifest = "Invalid credential manifest";
constexpr std::string_view kInvalidRevision = "Invalid credential revision";
constexpr std::string_view kInvalidChunkCount = "Invalid credential chunk count";
constexpr std::string_view kRevisionConflict = "Credentials changed in another window; retry the operation";
constexpr std::string_view kRevisionMustChange = "Credential revision must change";
constexpr std::string_view kWriteVerificationFailed = "Credential vault write verification failed";
constexpr std::string_view kCommitVerificationFailed = "Credential vault commit verification failed";
constexpr std::string_view kChunkMissing = "Credential chunk missing";
constexpr std::string_view kInvalidChunkSize = "Invalid credential chunk size";

// Store failures reach the caller as the store's own message text, not as a CredentialError.
Err<std::string> store_error(CredentialError error) {
  return Err{std::string(platform::credential_error_message(error))};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Revisions may use only ASCII hex digits (either case) and '-'. Since ':' is excluded, the
// manifest can split the revision off at its first colon.
bool is_revision_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// An unsigned decimal integer: an optional "+" and one or more digits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // A leading '+' is dropped before the digit scan, so "+3" reads as 3, while "+" alone, "-1" or "
  // 3" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // The loop above has already refused every non-digit, so from_chars is left to catch overflow.
  // For example, "18446744073709551616" gives result_out_of_range and so nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing entry is not an error here; it comes back as an empty optional. Each caller decides
// whether absence means "no vault" or "a lost chunk".
Result<std::optional<SecretBytes>> read_entry(CredentialStore& store, std::string_view service,
                                              std::string_view user) {
  auto read = store.read(service, user);
  if (!read) return store_error(read.error());
  return std::move(read).value();
}

Status write_entry(CredentialStore& store, std::string_view service, std::string_view user,
                   std::span<const std::uint8_t> bytes) {
  auto written = store.write(service, user, bytes);
  if (!written) return store_error(written.error());
  return {};
}

// Puts the manifest back as it was before a write whose commit could not be
// confirmed, so that readers keep getting the previous vault (whose chunks
// are still in place). Best effort: a store that refuses this is left alone.
void restore_manifest(CredentialStore& store, std::string_view service,
                      const std::optional<SecretBytes>& previous_manifest) {
  if (previous_manifest) {
    (void)store.write(service, VAULT_MANIFEST_ENTRY, previous_manifest->bytes());
  } else {
    (void)store.remove(service, VAULT_MANIFEST_ENTRY);
  }
}

}  // namespace

// Chunk names end in the decimal index, so none can equal the manifest entry "auth-v2-head". For
// example, revision "ab-1" with index 2 gives "auth-v2-ab-1-2".
std::string vault_chunk_entry_name(std::string_view revision, std::size_t index) {
  return fmt::format("auth-v2-{}-{}", revision, index);
}

Result<VaultManifest> parse_vault_manifest(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Bytes that are not valid UTF-8 are reported as an invalid manifest.
  if (!quorlin::text::is_valid_utf8(text)) return fail(std::string(kInvalidManifest));
  VaultManifest manifest;
  // Example: "v3:ab12:3" sets is_v3, revision "ab12" and 3 chunks. "ab12:3" is the same manifest
  // without the v3 form.
  if (text.size() >= 3 && text.substr(0, 3) == "v3:") {
    manifest.is_v3 = true;
    text.remove_prefix(3);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail(std::string(kInvalidManifest));
  const std::string_view revision = text.substr(0, colon);
  if (revision.empty()) return fail(std::string(kInvalidRevision));
  for (char c : revision) {
    if (!is_revision_char(c)) return fail(std::string(kInvalidRevision));
  }
  const auto count = parse_count(text.substr(colon + 1));
  // Zero chunks is refused. The 525 cap equals the chunk count of a maximum payload: 1048576 /
  // 2000 = 524.3, rounded up.
  if (!count || *count < 1 || *count > VAULT_MAX_CHUNKS) return fail(std::string(kInvalidChunkCount));
  manifest.revision = std::string(revision);
  manifest.chunk_count = *count;
  return manifest;
}

Result<std::optional<StoredVault>> read_vault(CredentialStore& store, std::string_view service) {
  auto head = read_entry(store, service, VAULT_MANIFEST_ENTRY);
  if (!head) return Err{std::move(head).error()};
  // No manifest means no vault at all, and that is answered as an empty optional. A manifest that
  // does not parse is an error instead.
  if (!head.value()) return std::optional<StoredVault>{};
  auto manifest = parse_vault_manifest(head.value()->bytes());
  if (!manifest) return Err{std::move(manifest).error()};

  StoredVault vault;
  vault.revision = manifest->revision;
  // Chunks are appended in index order. Any missing or oversized chunk fails the whole read rather
  // than returning part of the payload.
  for (std::uint64_t index = 0; index < manifest->chunk_count; ++index) {
    auto chunk = read_entry(store, service, vault_chunk_entry_name(manifest->revision, index));
    if (!chunk) return Err{std::move(chunk).error()};
    if (!chunk.value()) return fail(std::string(kChunkMissing));
    if (chunk.value()->size() > VAULT_CHUNK_BYTES) return fail(std::string(kInvalidChunkSize));
    // The reservation waits until the first chunk has been read. It is bounded by the parsed
    // count, at most 525 × 2000 = 1050000 bytes.
    if (index == 0) vault.payload.reserve(manifest->chunk_count * VAULT_CHUNK_BYTES);
    vault.payload.append(chunk.value()->bytes());
  }
  return std::optional<StoredVault>{std::move(vault)};
}

Status write_vault(CredentialStore& store, std::string_view service,
                   std::optional<std::string_view> expected_revision, std::string_view new_revision,
                   std::span<const std::uint8_t> payload, bool want_v3) {
  // 1. Payload limits, before anything is touched.
  if (payload.empty() || payload.size() > VAULT_MAX_PAYLOAD_BYTES) return fail(std::string(kInvalidPayloadSize));

  // 2. The stored manifest.
  auto head = read_entry(store, service, VAULT_MANIFEST_ENTRY);
  // A store failure here returns before anything has been written.
  if (!head) return Err{std::move(head).error()};
  const std::optional<SecretBytes> previous_head = std::move(head).value();

  // 3. Compare-and-swap on the revision.
  std::optional<VaultManifest> previous;
  // With no stored manifest, only a caller that expects no vault may create one. A stored manifest
  // that does not parse makes every write fail rather than being overwritten.
  if (!previous_head) {
    if (expected_revision) return fail(std::string(kRevisionConflict));
  } else {
    auto parsed = parse_vault_manifest(previous_head->bytes());
    if (!parsed) return Err{std::move(parsed).error()};
    previous = std::move(parsed).value();
    if (!expected_revision || *expected_revision != previous->revision) return fail(std::string(kRevisionConflict));
    // The new revision must differ from the stored one, or its chunk names would be the live chunk
    // names. Step 7 would then overwrite the current vault in place, and step 10 would delete the
    // chunks just written.
    if (new_revision == previous->revision) return fail(std::string(kRevisionMustChange));
  }

  // 4, 5. Chunk count and manifest form (the v3 form stays once stored).
  const std::size_t count = (payload.size() + VAULT_CHUNK_BYTES - 1) / VAULT_CHUNK_BYTES;
  // Once a v3 manifest has been stored, later writes keep the v3 form even when want_v3 is false.
  const bool v3 = want_v3 || (previous && previous->is_v3);

  // 6. The new manifest must itself be valid before anything is written.
  const std::string manifest_text =
      v3 ? fmt::format("v3:{}:{}", new_revision, count) : fmt::format("{}:{}", new_revision, count);
  // Parsing the new manifest checks new_revision before any chunk exists. An empty revision, or
  // one holding ':' or other characters outside hex and '-', fails here with nothing written.
  if (auto check = parse_vault_manifest(manifest_text); !check) return Err{std::move(check).error()};

  // 7. Chunks under the new revision, each read back at once.
  for (std::size_t index = 0; index < count; ++index) {
    const std::string name = vault_chunk_entry_name(new_revision, index);
    // Each slice starts at index × 2000 and takes at most 2000 bytes. For example, a 4500-byte
    // payload gives count (4500 + 1999) / 2000 = 3, with slices of 2000, 2000 and 500 bytes.
    const auto slice = payload.subspan(index * VAULT_CHUNK_BYTES,
                                       std::min(VAULT_CHUNK_BYTES, payload.size() - index * VAULT_CHUNK_BYTES));
    // A failed chunk write or read-back returns without touching the manifest, so readers keep the
    // previous vault. Chunks already written under the new revision stay in the store.
    if (auto written = write_entry(store, service, name, slice); !written) return written;
    auto back = read_entry(store, service, name);
    if (!back) return Err{std::move(back).error()};
    if (!back.value() || !platform::bytes_equal(back.value()->bytes(), slice))
      return fail(std::string(kWriteVerificationFailed));
  }

  // 8. The manifest: the commit point.
  if (auto written = write_entry(store, service, VAULT_MANIFEST_ENTRY, as_bytes(manifest_text)); !written) {
    // The manifest entry's content after a failed write is not known here. So the previous
    // manifest is written back, or removed if none was stored.
    restore_manifest(store, service, previous_head);
    return written;
  }

  // 9. Commit verification: the whole vault as a reader now sees it. When it
  // does not hold what was written, the previous manifest goes back so that
  // a failed write never leaves a vault that differs from the last one
  // reported as written.
  auto verify = read_vault(store, service);
  // Verification goes through read_vault, the same path every reader uses. It therefore checks the
  // manifest and every chunk exactly as they will be read.
  if (!verify) {
    restore_manifest(store, service, previous_head);
    return Err{std::move(verify).error()};
  }
  if (!verify.value() || verify.value()->revision != new_revision ||
      !platform::bytes_equal(verify.value()->payload.bytes(), payload)) {
    restore_manifest(store, service, previous_head);
    return fail(std::string(kCommitVerificationFailed));
  }

  // 10. Old chunks go; failures here do not matter to the caller.
  if (previous) {
    // Old chunks are found by the previous manifest's revision and count. Removal errors are
    // ignored, since the new vault is already committed and verified. A failed removal only leaves
    // entries that no manifest names.
    for (std::uint64_t index = 0; index < previous->chunk_count; ++index) {
      (void)store.remove(service, vault_chunk_entry_name(previous->revision, index));
    }
  }
  return {};
}

}  // namespace quorlin::vault
