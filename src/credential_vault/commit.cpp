/*
 * Commits a changed vault document. It checks the account-removal receipts, encodes the document
 * and writes it to the credential store under a fresh revision, guarded by the caller's expected
 * revision. Only after the write succeeds does it emit events, one for each of the session
 * revision, the active account and the removal set that differs from the old document. A failed
 * emission is swallowed, so a stored commit is never reported as failed.
 */
#include "credential_vault/commit.h"

#include "credential_vault/chunked_storage.h"
#include "credential_vault/rules.h"

namespace quorlin::vault {
namespace {

constexpr std::string_view kActiveAccount = "auth_active_account_id";

bool active_account_changed(const nlohmann::json& old_data, const nlohmann::json& new_data) {
  // Missing in one document but present in the other counts as a change, and so does present in
  // both with values that json_equal tells apart, e.g. 1 against 1.0.
  const nlohmann::json* a = json_member(old_data, kActiveAccount);
  const nlohmann::json* b = json_member(new_data, kActiveAccount);
  if ((a == nullptr) != (b == nullptr)) return true;
  return a != nullptr && !json_equal(*a, *b);
}

// Events are handed to the framework; a failure to do so changes nothing.
void emit(const VaultEnv& env, std::string_view event, const nlohmann::json& payload) {
  // With no emitter configured there is nowhere to send the event.
  if (!env.emit) return;
  try {
    env.emit(event, payload);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an emission that fails is ignored
  }
}

}  // namespace

Result<CommittedVault> emit_vault_changes(const VaultEnv& env, std::string_view service,
                                                  const std::optional<std::string>& expected_revision,
                                                  const VaultDocument& old_document, VaultDocument new_document) {
  // Receipts are checked before anything is encoded, so a document with a broken receipt never
  // reaches the store.
  if (auto valid = validate_account_removals(new_document); !valid) return Err{std::move(valid).error()};
  auto encoded = encode_vault_document(new_document);
  if (!encoded) return Err{std::move(encoded).error()};
  std::string revision = new_revision();
  // The last write_vault argument is true exactly when the document carries at least one removal
  // receipt.
  const bool want_v3 = !new_document.account_removals.empty();
  const std::optional<std::string_view> expected =
      expected_revision ? std::optional<std::string_view>(*expected_revision) : std::nullopt;
  if (auto written = write_vault(env.store, service, expected, revision, encoded->bytes(), want_v3); !written)
    return Err{std::move(written).error()};
  // The encoded copy is no longer needed: the caller builds the reply from the returned document.
  encoded->clear();

  // Events come only after the write, so the interface hears only of changes that were stored.
  if (old_document.session_revision != new_document.session_revision) {
    emit(env, "desktop-session-changed", nullptr);
  }
  if (active_account_changed(old_document.data, new_document.data)) {
    const nlohmann::json* active = json_member(new_document.data, kActiveAccount);
    // The payload is the new active id when it is a string, otherwise null, covering both a
    // removed member and one of another type.
    emit(env, "desktop-account-changed",
         active != nullptr && active->is_string() ? *active : nlohmann::json(nullptr));
  }
  if (old_document.account_removals != new_document.account_removals) {
    emit(env, "desktop-account-removals-changed", nullptr);
  }
  return CommittedVault{std::move(revision), std::move(new_document)};
}

}  // namespace quorlin::vault
