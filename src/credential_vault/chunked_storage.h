// The vault's byte string in the credential store: cut into chunks of at most
// 2000 bytes under names that carry the revision, with one manifest entry
// naming the current revision and its chunk count. A write stores and reads
// back every new chunk, then replaces the manifest (the commit point), then
// reads the whole vault back, and only then deletes the previous chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/credstore/credential_store.h"
#include "platform/credstore/secret_bytes.h"
#include "util/result.h"

namespace quorlin::vault {

inline constexpr std::size_t VAULT_CHUNK_BYTES = 2000;
inline constexpr std::size_t VAULT_MAX_PAYLOAD_BYTES = 1048576;
inline constexpr std::size_t VAULT_MAX_CHUNKS = 525;
inline constexpr std::string_view VAULT_MANIFEST_ENTRY = "auth-v2-head";

struct VaultManifest {
  std::string revision;
  std::uint64_t chunk_count = 0;
  bool is_v3 = false;
};

struct StoredVault {
  std::string revision;
  platform::SecretBytes payload;
};

// "auth-v2-{revision}-{index}".
std::string vault_chunk_entry_name(std::string_view revision, std::size_t index);

Result<VaultManifest> parse_vault_manifest(std::span<const std::uint8_t> bytes);
inline Result<VaultManifest> parse_vault_manifest(std::string_view text) {
  return parse_vault_manifest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The stored revision and payload; nullopt when no vault is stored.
Result<std::optional<StoredVault>> read_vault(platform::CredentialStore& store, std::string_view service);

// Compare-and-swap write: `expected_revision` must name the stored revision
// (unset: no vault may be stored). `want_v3` asks for the "v3:" manifest form,
// which also stays once stored.
Status write_vault(platform::CredentialStore& store, std::string_view service,
                   std::optional<std::string_view> expected_revision, std::string_view new_revision,
                   std::span<const std::uint8_t> payload, bool want_v3);

}  // namespace quorlin::vault
