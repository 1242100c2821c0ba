// Credential store on the desktop's Secret Service (through libsecret). Each
// entry is one item in the default collection whose attributes are the
// service and user names; the secret is stored as binary data. A locked or
// absent Secret Service makes calls fail; there is no fallback storage.
#pragma once

#include "platform/credstore/credential_store.h"

namespace quorlin::platform {

class LibsecretCredentialStore final : public CredentialStore {
 public:
  LibsecretCredentialStore() = default;

 protected:
  Result<std::optional<SecretBytes>, CredentialError> read_entry(const CredentialName& name) override;
  Result<void, CredentialError> write_entry(const CredentialName& name, std::span<const std::uint8_t> secret) override;
  Result<RemoveOutcome, CredentialError> remove_entry(const CredentialName& name) override;
};

}  // namespace quorlin::platform
