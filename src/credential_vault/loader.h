// Loading the vault document, with the one-time move of the older plain
// credential file `auth.json` into the vault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "credential_vault/document.h"
#include "platform/credstore/credential_store.h"
#include "util/result.h"

namespace quorlin::vault {

inline constexpr std::size_t LEGACY_MAX_BYTES = 1048576;

struct LoadedVault {
  std::optional<std::string> revision;  // absent: no vault stored
  VaultDocument document;
};

// `app_data_dir` absent: the application data folder cannot be resolved.
Result<LoadedVault> load_vault_document(platform::CredentialStore& store,
                                        const std::optional<std::filesystem::path>& app_data_dir,
                                        std::string_view service);

}  // namespace quorlin::vault
