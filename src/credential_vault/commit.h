// The vault's single commit step: checks and stores a changed document under
// a fresh revision, then tells the web interface what changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credential_vault/commands.h"
#include "credential_vault/document.h"
#include "util/result.h"

namespace quorlin::vault {

// What a successful commit stored.
struct CommittedVault {
  std::string revision;
  VaultDocument document;
};

// Called with VAULT_LOCK held. The reply snapshot is built from the result.
Result<CommittedVault> emit_vault_changes(const VaultEnv& env, std::string_view service,
                                                  const std::optional<std::string>& expected_revision,
                                                  const VaultDocument& old_document, VaultDocument new_document);

}  // namespace quorlin::vault
