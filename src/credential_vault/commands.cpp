/*
 * Runs the credential commands, each as the same sequence: load, check, build a new document,
 * commit, reply. Every command starts with lock_and_load, and the returned LockedVault holds
 * VAULT_LOCK until the command returns. So the load, the expected-revision compare, the commit
 * through emit_vault_changes and the reply happen with no other vault command in between. A write
 * replaces the document's data wholesale. An account removal records a receipt keyed by operation
 * id, and while any receipt is incomplete, writes must pass satisfies_pending_cleanup_rules.
 */
#include "credential_vault/commands.h"

#include <nlohmann/json.hpp>

#include "credential_vault/commit.h"
#include "credential_vault/document.h"
#include "credential_vault/loader.h"
#include "credential_vault/rules.h"
#include "util/sync.h"
#include "util/uuid.h"

namespace quorlin::vault {
namespace {

// Serialises the vault commands from before their load until after their
// write and events. A command that leaves by an exception while holding it
// poisons it for the rest of the process.
PoisonMutex<> VAULT_LOCK;

constexpr std::string_view kRevisionConflict = "Credentials changed in another window; retry the operation";
constexpr std::string_view kSavedAccountChanged = "Saved account changed; retry removal";

// A missing member or a non-string value never equals the text.
bool is_string_equal(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// An unset expected revision matches only an unset loaded revision. For example, unset against a
// loaded "r1" is a conflict.
bool revisions_match(const std::optional<std::string>& expected, const std::optional<std::string>& loaded) {
  return expected == loaded;
}

// While a removal is pending, a write may not bring in tokens, new accounts
// or changed account identities.
bool satisfies_pending_cleanup_rules(const nlohmann::json& data, const nlohmann::json& stored_data) {
  if (const auto* tokens = json_member(data, "auth_tokens"); tokens != nullptr && !tokens->is_null()) return false;

  // Leaving auth_accounts out passes this block. Every listed account must already be stored as an
  // object, with id, userId, verifiedUserId and loginFamilyId each present in both records or
  // absent in both, and equal when present.
  const nlohmann::json* accounts = json_member(data, "auth_accounts");
  if (accounts != nullptr) {
    if (!accounts->is_object()) return false;
    const nlohmann::json* stored_accounts = json_member(stored_data, "auth_accounts");
    for (const auto& [id, record] : accounts->items()) {
      if (!record.is_object()) return false;
      const nlohmann::json* stored = stored_accounts != nullptr ? json_member(*stored_accounts, id) : nullptr;
      if (stored == nullptr || !stored->is_object()) return false;
      for (std::string_view key : {"id", "userId", "verifiedUserId", "loginFamilyId"}) {
        const nlohmann::json* a = json_member(record, key);
        const nlohmann::json* b = json_member(*stored, key);
        if ((a == nullptr) != (b == nullptr)) return false;
        if (a != nullptr && !json_equal(*a, *b)) return false;
      }
    }
  }

  const nlohmann::json* active = json_member(data, "auth_active_account_id");
  if (active != nullptr && !active->is_null()) {
    // A non-null active account must be a string that names an account in this write. If
    // auth_accounts is absent, any non-null value is refused.
    if (!active->is_string() || accounts == nullptr) return false;
    if (json_member(*accounts, active->get_ref<const std::string&>()) == nullptr) return false;
  }
  return true;
}

// A single incomplete receipt is enough to count as pending. Completed receipts stay in the
// document but never restrict writes.
bool has_pending_removal(const VaultDocument& document) {
  for (const auto& [key, removal] : document.account_removals) {
    if (!removal.completed) return true;
  }
  return false;
}

}  // namespace

// For example, the identifier "app.id" gives the service "app.id.credentials".
std::string vault_service_name(std::string_view identifier) {
  std::string service(identifier);
  service += ".credentials";
  return service;
}

namespace {

// The vault as a command finds it, loaded under the vault lock, which it
// holds for as long as it lives.
struct LockedVault {
  // This member is declared first, so it is destroyed last: the lock is released only after the
  // loaded document and service are gone.
  PoisonMutex<>::Guard guard;
  std::string service;
  std::optional<std::string> revision;
  VaultDocument document;
};

// Every command's first step: take the vault lock, then load the vault.
Result<LockedVault> lock_and_load(const VaultEnv& env) {
  auto guard = VAULT_LOCK.lock();
  // Once the lock is poisoned, every later command fails here with "Credential vault busy".
  if (guard.poisoned()) return fail("Credential vault busy");
  std::string service = vault_service_name(env.identifier);
  auto loaded = load_vault_document(env.store, env.app_data_dir, service);
  // On a load failure the guard is destroyed with this frame, so the lock is already free when the
  // error returns.
  if (!loaded) return Err{std::move(loaded).error()};
  return LockedVault{std::move(guard), std::move(service), std::move(loaded->revision), std::move(loaded->document)};
}

}  // namespace

Result<std::string> credential_store_read(const VaultEnv& env) {
  auto vault = lock_and_load(env);
  if (!vault) return Err{std::move(vault).error()};
  return credential_snapshot_text(vault->revision, vault->document);
}

Result<std::string> credential_store_write(const VaultEnv& env, const std::optional<std::string>& expected_revision,
                                           const nlohmann::json& data) {
  // Shape and field checks run before the lock is taken, so a malformed request fails without
  // waiting for the lock or loading the vault.
  if (!data.is_object() || !has_only_allowed_fields(data)) return fail("Unsupported credential field");

  auto vault = lock_and_load(env);
  if (!vault) return Err{std::move(vault).error()};
  const VaultDocument& old_document = vault->document;

  // The compare uses the revision loaded under the lock. A caller holding an older snapshot gets
  // the conflict message and has to read again.
  if (!revisions_match(expected_revision, vault->revision)) return fail(std::string(kRevisionConflict));
  if (has_pending_removal(old_document) && !satisfies_pending_cleanup_rules(data, old_document.data))
    return fail("Finish pending device account cleanup before signing in again");

  // The new data replaces the old wholesale, but removal receipts and migrated_legacy are carried
  // over. A write therefore cannot clear a pending removal or migrated_legacy.
  VaultDocument new_document;
  new_document.session_revision = next_session_revision(old_document, data);
  new_document.data = data;
  new_document.account_removals = old_document.account_removals;
  new_document.migrated_legacy = old_document.migrated_legacy;

  // The reply is built from what emit_vault_changes returns, since new_document has been moved
  // into the call.
  auto committed = emit_vault_changes(env, vault->service, vault->revision, old_document, std::move(new_document));
  if (!committed) return Err{std::move(committed).error()};
  return credential_snapshot_text(committed->revision, committed->document);
}

Result<std::string> credential_account_removal_begin(const VaultEnv& env,
                                                     const std::optional<std::string>& expected_revision,
                                                     const std::string& account_id,
                                                     const std::optional<std::string>& login_family_id,
                                                     const std::string& operation_id) {
  auto vault = lock_and_load(env);
  if (!vault) return Err{std::move(vault).error()};
  const VaultDocument& old_document = vault->document;

  // Identity is validated after loading, while the lock is held. A login family id is optional,
  // but it must be a UUID when given.
  if (!is_valid_account_id(account_id) || !is_uuid(operation_id) ||
      (login_family_id && !is_uuid(*login_family_id)))
    return fail("Invalid account cleanup identity");

  // A retry with a known operation id is answered from its stored receipt, with no write and
  // before the revision compare. So a retry succeeds even after its own commit has changed the
  // revision. The same id with a different account or family is refused.
  if (const auto existing = old_document.account_removals.find(operation_id);
      existing != old_document.account_removals.end()) {
    const AccountRemoval& receipt = existing->second;
    if (receipt.account_id != account_id || receipt.login_family_id != login_family_id)
      return fail("Account cleanup identity already belongs to another operation");
    return account_removal_started_text(vault->revision, old_document, receipt);
  }

  const nlohmann::json& data = old_document.data;
  // A document with no data has no account to remove, so this is reported as a changed saved
  // account.
  if (data.empty()) return fail(std::string(kSavedAccountChanged));
  if (const auto* tokens = json_member(data, "auth_tokens"); tokens != nullptr && !tokens->is_null())
    return fail("Migrate legacy credentials before removing this account");
  const nlohmann::json* accounts = json_member(data, "auth_accounts");
  const nlohmann::json* record = accounts != nullptr ? json_member(*accounts, account_id) : nullptr;
  if (record == nullptr || !record->is_object()) return fail(std::string(kSavedAccountChanged));

  std::optional<std::string> saved_family;
  const nlohmann::json* family = json_member(*record, "loginFamilyId");
  // The caller's family id must agree with the saved one. It must be absent when the saved value
  // is absent or null, and the same UUID when the saved value is a UUID string; any other saved
  // value is refused.
  if (family == nullptr || family->is_null()) {
    if (login_family_id) return fail(std::string(kSavedAccountChanged));
  } else if (family->is_string() && is_uuid(family->get_ref<const std::string&>())) {
    saved_family = family->get<std::string>();
    if (login_family_id != saved_family) return fail(std::string(kSavedAccountChanged));
  } else {
    return fail("Invalid saved account login identity");
  }

  AccountRemoval receipt;
  receipt.operation_id = operation_id;
  receipt.account_id = account_id;
  receipt.login_family_id = saved_family;
  // owner_id is set only when id, userId and verifiedUserId all equal the account id; otherwise it
  // stays unset.
  if (is_string_equal(json_member(*record, "id"), account_id) && is_string_equal(json_member(*record, "userId"), account_id) &&
      is_string_equal(json_member(*record, "verifiedUserId"), account_id))
    receipt.owner_id = account_id;
  receipt.completed = false;

  VaultDocument new_document = old_document;
  nlohmann::json& new_data = new_document.data;
  // auth_accounts is known to be present here, because the record was found in it above.
  new_data["auth_accounts"].erase(account_id);
  // If the active account was the removed one, it is set to null rather than removed.
  if (is_string_equal(json_member(new_data, "auth_active_account_id"), account_id))
    new_data["auth_active_account_id"] = nullptr;
  if (const auto* proof = json_member(new_data, "oauth_client_proof_v1");
      proof != nullptr && proof->is_object() && is_string_equal(json_member(*proof, "identity"), account_id))
    new_data.erase("oauth_client_proof_v1");
  new_document.session_revision = next_session_revision(old_document, new_data);
  // operation_id was shown to be absent above, so this inserts a new incomplete receipt.
  new_document.account_removals.insert_or_assign(operation_id, receipt);

  // The revision compare comes after the document is built, so identity and saved-account errors
  // are reported ahead of a conflict. Nothing has been written in either case.
  if (!revisions_match(expected_revision, vault->revision)) return fail(std::string(kRevisionConflict));

  auto committed = emit_vault_changes(env, vault->service, vault->revision, old_document, std::move(new_document));
  if (!committed) return Err{std::move(committed).error()};
  return account_removal_started_text(committed->revision, committed->document, receipt);
}

// Completion takes no expected revision; it only sets the receipt's flag, whatever else has
// changed since.
Result<std::string> credential_account_removal_complete(const VaultEnv& env, const std::string& operation_id) {
  auto vault = lock_and_load(env);
  if (!vault) return Err{std::move(vault).error()};
  const VaultDocument& old_document = vault->document;

  const auto existing = old_document.account_removals.find(operation_id);
  if (existing == old_document.account_removals.end()) return fail("Account cleanup receipt is unavailable");
  // Completing twice is harmless: an already completed receipt answers the current snapshot
  // without a write.
  if (existing->second.completed) return credential_snapshot_text(vault->revision, old_document);

  VaultDocument new_document = old_document;
  // The receipt is kept and marked completed. It then no longer counts as pending, and later calls
  // with the same id stay answerable.
  new_document.account_removals.at(operation_id).completed = true;
  auto committed = emit_vault_changes(env, vault->service, vault->revision, old_document, std::move(new_document));
  if (!committed) return Err{std::move(committed).error()};
  return credential_snapshot_text(committed->revision, committed->document);
}

}  // namespace quorlin::vault
