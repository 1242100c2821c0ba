/*
 * Maps the vault document and its removal receipts to and from JSON. Reading is driven by two
 * records built once as function-local statics. Writing goes through json::Writer.
 * encode_vault_document writes the stored form, with removals keyed by operation id, and then
 * decodes its own output so nothing unreadable is handed back. The snapshot functions write reply
 * records with camel-case names and list only unfinished removals.
 */
#include "credential_vault/document.h"

#include <string>

#include "util/json.h"

namespace quorlin::vault {

const json::Record<AccountRemoval>& json_record(json::Tag<AccountRemoval>) {
  // operationId, accountId and completed must be present, and any member not named here makes the
  // receipt unreadable.
  static const auto record = json::Record<AccountRemoval>("AccountRemoval")
                                 .required("operationId", &AccountRemoval::operation_id)
                                 .required("accountId", &AccountRemoval::account_id)
                                 .optional("loginFamilyId", &AccountRemoval::login_family_id)
                                 .optional("ownerId", &AccountRemoval::owner_id)
                                 .required("completed", &AccountRemoval::completed)
                                 .deny_unknown_fields();
  return record;
}

const json::Record<VaultDocument>& json_record(json::Tag<VaultDocument>) {
  // Only data is required and it must be an object; a payload lacking one of the other three reads
  // it as that member's default.
  static const auto record = json::Record<VaultDocument>("VaultDocument")
                                 .required("data", &VaultDocument::data, json::as_object)
                                 .defaulted("migrated_legacy", &VaultDocument::migrated_legacy)
                                 .defaulted("session_revision", &VaultDocument::session_revision)
                                 .defaulted("account_removals", &VaultDocument::account_removals);
  return record;
}

namespace {

void write_removal(json::Writer& w, const AccountRemoval& removal) {
  // All five members are written in one fixed order, the same order the record reads them in.
  w.begin_object()
      .member("operationId", removal.operation_id)
      .member("accountId", removal.account_id)
      .member("loginFamilyId", removal.login_family_id)
      .member("ownerId", removal.owner_id)
      .member("completed", removal.completed)
      .end_object();
}

void write_snapshot(json::Writer& w, const std::optional<std::string>& revision, const VaultDocument& document) {
  w.begin_object().member("revision", revision).member("sessionRevision", document.session_revision);
  w.key("data").json(document.data);
  w.key("pendingAccountRemovals").begin_array();
  // Completed receipts are left out of pendingAccountRemovals, and the map yields the rest in byte
  // order of their operation ids.
  for (const auto& [key, removal] : document.account_removals) {
    if (!removal.completed) write_removal(w, removal);
  }
  w.end_array().end_object();
}

Result<std::string> finish(json::Writer&& w) {
  auto text = std::move(w).finish();
  // Every writer failure, such as text that is not UTF-8, becomes the same message.
  if (!text) return fail("Unable to encode credentials");
  return std::move(text).value();
}

}  // namespace

Result<platform::SecretBytes> encode_vault_document(const VaultDocument& document) {
  json::Writer w;
  w.begin_object();
  w.key("data").json(document.data);
  w.member("migrated_legacy", document.migrated_legacy).member("session_revision", document.session_revision);
  w.key("account_removals").begin_object();
  for (const auto& [key, removal] : document.account_removals) {
    // The key is the operation id, and validate_account_removals refuses any entry whose key
    // differs from it.
    w.key(key);
    write_removal(w, removal);
  }
  w.end_object().end_object();
  auto text = finish(std::move(w));
  if (!text) return Err{std::move(text).error()};
  platform::SecretBytes bytes(text.value());
  // Once the text is copied into SecretBytes, the plain string's buffer is wiped so the
  // credentials stay only in the secret buffer.
  platform::wipe_memory(text.value().data(), text.value().size());
  // Nothing is stored that the loader could not read again: `data` may nest
  // as deep as an argument or a legacy file allows, one level more than the
  // document around it leaves room for.
  if (!decode_vault_document(bytes.bytes())) return fail("Unable to encode credentials");
  return bytes;
}

Result<VaultDocument> decode_vault_document(std::span<const std::uint8_t> payload) {
  // The bytes are read as characters in place, with no copy made before parsing.
  return json::read_text<VaultDocument>(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

Result<nlohmann::json> parse_legacy_credentials(std::string_view text) {
  return json::read_text<nlohmann::json>(text, json::as_object);
}

Result<std::string> credential_snapshot_text(const std::optional<std::string>& revision,
                                             const VaultDocument& document) {
  json::Writer w;
  write_snapshot(w, revision, document);
  return finish(std::move(w));
}

Result<std::string> account_removal_started_text(const std::optional<std::string>& revision,
                                                 const VaultDocument& document, const AccountRemoval& removal) {
  json::Writer w;
  w.begin_object().key("snapshot");
  write_snapshot(w, revision, document);
  w.key("removal");
  // The removal is written even when it is completed, unlike the pending list inside the snapshot.
  write_removal(w, removal);
  w.end_object();
  return finish(std::move(w));
}

}  // namespace quorlin::vault
