// The credential commands as the command table calls them: the vault's
// operations with the application's credential store, data folder,
// identifier and event emission.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/commands/binding.h"
#include "platform/app.h"

namespace quorlin::shell::commands {

// Each fails with "Credential vault unavailable" when the application has no
// credential store.
Result<binding::JsonText> credential_store_read(const platform::AppHandle& app);
Result<binding::JsonText> credential_store_write(const platform::AppHandle& app,
                                                 const std::optional<std::string>& expected_revision,
                                                 const nlohmann::json& data);
Result<binding::JsonText> credential_account_removal_begin(const platform::AppHandle& app,
                                                           const std::optional<std::string>& expected_revision,
                                                           const std::string& account_id,
                                                           const std::optional<std::string>& login_family_id,
                                                           const std::string& operation_id);
Result<binding::JsonText> credential_account_removal_complete(const platform::AppHandle& app,
                                                              const std::string& operation_id);

}  // namespace quorlin::shell::commands
