// The four credential commands of the web interface. Each runs under the
// process-wide VAULT_LOCK and answers a JSON reply or one error message.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/credstore/credential_store.h"
#include "util/result.h"

namespace quorlin::vault {

// What the commands need of the application.
struct VaultEnv {
  // Where the vault's entries live.
  platform::CredentialStore& store;
  // The application data folder (it holds the older `auth.json`); absent when
  // it cannot be resolved.
  std::optional<std::filesystem::path> app_data_dir;
  // The application identifier; the vault service is "{identifier}.credentials".
  std::string identifier;
  // Broadcasts an event to every web view; failures are ignored.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// Replies are compact JSON text: CredentialSnapshot {revision,
// sessionRevision, data, pendingAccountRemovals}; AccountRemovalStarted
// {snapshot, removal}. Errors are the user-facing message. All four run under
// VAULT_LOCK; they block the calling thread on the credential store.
Result<std::string> credential_store_read(const VaultEnv& env);

// `data` must be a JSON object (anything else is refused like an unknown field).
Result<std::string> credential_store_write(const VaultEnv& env, const std::optional<std::string>& expected_revision,
                                           const nlohmann::json& data);

Result<std::string> credential_account_removal_begin(const VaultEnv& env,
                                                     const std::optional<std::string>& expected_revision,
                                                     const std::string& account_id,
                                                     const std::optional<std::string>& login_family_id,
                                                     const std::string& operation_id);

Result<std::string> credential_account_removal_complete(const VaultEnv& env, const std::string& operation_id);

// The vault service name for an application identifier.
std::string vault_service_name(std::string_view identifier);

}  // namespace quorlin::vault
