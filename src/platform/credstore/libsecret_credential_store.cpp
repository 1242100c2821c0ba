/*
 * Maps each credential call onto one synchronous libsecret call under a fixed schema, whose two
 * string attributes hold the service and user names. Each call builds an Attributes table for the
 * item and passes it to a lookup, store or clear. It then frees the table and any GError, turning
 * a GError into the call's error kind without its text.
 */
#include "platform/credstore/libsecret_credential_store.h"

#include <libsecret/secret.h>

#include <string>

namespace quorlin::platform {
namespace {

const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    // Value-initialization zeroes the unused attribute slots, and the first slot with no name ends
    // the schema's attribute list.
    SecretSchema s{};
    s.name = "com.quorlin.app.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "user";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return schema;
}

// The attribute table of one entry; owns copies of both names.
class Attributes {
 public:
  explicit Attributes(const CredentialName& name)
      : service_(name.service), user_(name.user), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("user"), user_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string user_;
  GHashTable* table_;
};

// Frees a GError; its text is never passed on (it may name the item).
void drop(GError* error) {
  if (error != nullptr) g_error_free(error);
}

}  // namespace

Result<std::optional<SecretBytes>, CredentialError> LibsecretCredentialStore::read_entry(const CredentialName& name) {
  Attributes attributes(name);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(&credential_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) {
    drop(error);
    if (value != nullptr) secret_value_unref(value);
    return Err{CredentialError::kReadFailed};
  }
  // No error and no value means no item matched, which is answered as an absent entry rather than
  // a failure.
  if (value == nullptr) return std::optional<SecretBytes>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes are copied into SecretBytes before the value is released.
  SecretBytes secret(bytes, length);
  secret_value_unref(value);  // libsecret keeps values in wiped secure memory
  return std::optional<SecretBytes>{std::move(secret)};
}

Result<void, CredentialError> LibsecretCredentialStore::write_entry(const CredentialName& name,
                                                                    std::span<const std::uint8_t> secret) {
  Attributes attributes(name);
  static const std::uint8_t kNothing = 0;
  // An empty span may have no data pointer, so the address of a static byte is passed with length
  // 0.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.empty() ? &kNothing : secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  // The target becomes the item's label; the copy gives it a NUL terminator.
  const std::string label(name.target);
  GError* error = nullptr;
  const gboolean stored = secret_password_storev_binary_sync(&credential_schema(), attributes.get(),
                                                             SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                             nullptr, &error);
  secret_value_unref(value);
  if (error != nullptr || !stored) {
    drop(error);
    return Err{CredentialError::kWriteFailed};
  }
  return {};
}

Result<RemoveOutcome, CredentialError> LibsecretCredentialStore::remove_entry(const CredentialName& name) {
  Attributes attributes(name);
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(&credential_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) {
    drop(error);
    return Err{CredentialError::kRemoveFailed};
  }
  // FALSE without an error means no item matched the attributes.
  return removed ? RemoveOutcome::kRemoved : RemoveOutcome::kNotFound;
}

}  // namespace quorlin::platform
