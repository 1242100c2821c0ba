// The vault document (stored as the vault's payload), its account-removal
// records, and the JSON replies of the credential commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/credstore/secret_bytes.h"
#include "util/result.h"

namespace quorlin::vault {

// One account removal (an account cleanup receipt).
struct AccountRemoval {
  std::string operation_id;
  std::string account_id;
  std::optional<std::string> login_family_id;
  std::optional<std::string> owner_id;
  bool completed = false;

  friend bool operator==(const AccountRemoval&, const AccountRemoval&) = default;
};

struct VaultDocument {
  // The web interface's credential data: a JSON object, members kept in byte
  // order of their names at every depth.
  nlohmann::json data = nlohmann::json::object();
  bool migrated_legacy = false;
  std::optional<std::string> session_revision;
  // Keyed by operation id, in byte order.
  std::map<std::string, AccountRemoval> account_removals;
};

// Compact JSON of the document; "Unable to encode credentials" when it cannot
// be written (text that is not UTF-8) or when the text does not read back as
// a document (`data` nested deeper than the reader accepts inside it).
Result<platform::SecretBytes> encode_vault_document(const VaultDocument& document);

// Reads a stored payload. The error is the reader's own message; callers
// replace it with their own text.
Result<VaultDocument> decode_vault_document(std::span<const std::uint8_t> payload);

// Reads the older plain credential file's text: one JSON object, white space
// around it allowed, no byte-order mark, a repeated member name keeping its
// last value, at most 127 nested levels.
Result<nlohmann::json> parse_legacy_credentials(std::string_view text);

// Reply records, members in their fixed order, as compact JSON text.
// CredentialSnapshot {revision, sessionRevision, data, pendingAccountRemovals}.
Result<std::string> credential_snapshot_text(const std::optional<std::string>& revision,
                                             const VaultDocument& document);
// AccountRemovalStarted {snapshot, removal}.
Result<std::string> account_removal_started_text(const std::optional<std::string>& revision,
                                                 const VaultDocument& document, const AccountRemoval& removal);

}  // namespace quorlin::vault
