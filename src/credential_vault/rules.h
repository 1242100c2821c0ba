// Rules shared by the vault's loading, commands and commit: the allowed
// credential fields, receipt validation, JSON value equality and the session
// identity of credential data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credential_vault/document.h"
#include "util/result.h"

namespace quorlin::vault {

inline constexpr std::array<std::string_view, 4> ALLOWED_CREDENTIAL_FIELDS = {
    "auth_tokens", "auth_accounts", "auth_active_account_id", "oauth_client_proof_v1"};

// True when every member name of `object` is an allowed credential field.
bool has_only_allowed_fields(const nlohmann::json& object);

// An account id: 1 to 128 bytes, no white space at either end.
bool is_valid_account_id(std::string_view text);

// "Invalid protected account cleanup receipt" when a receipt breaks a rule.
Status validate_account_removals(const VaultDocument& document);

// The member `name` of `object`; null when `object` is not an object or has
// no such member.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name);

// Deep equality of JSON values in which an integer never equals a number
// written with a fraction or an exponent.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// The active account id and that account's login family id.
struct SessionIdentity {
  std::optional<std::string> active_account_id;
  std::optional<std::string> login_family_id;
  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};
SessionIdentity session_identity(const nlohmann::json& data);

// The session revision of a document replacing `loaded` with `new_data`: kept
// while the session identity stays, a fresh UUID when it changes.
std::optional<std::string> next_session_revision(const VaultDocument& loaded, const nlohmann::json& new_data);

// A fresh random (version 4) UUID, lower-case hyphenated.
std::string new_revision();

}  // namespace quorlin::vault
