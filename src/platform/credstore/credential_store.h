// The credential store facility: generic credentials addressed by a service
// name and a user name, each holding a secret of at most 2,560 bytes.
//
// The limits and the error kinds are applied here, in front of every backend,
// so the in-memory store used by tests and the Secret Service store behave the
// same way towards callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/credstore/secret_bytes.h"
#include "util/result.h"

namespace quorlin::platform {

// Longest user name accepted, in bytes.
inline constexpr std::size_t kMaxCredentialUserBytes = 513;
// Longest target name ("{user}.{service}") accepted, in bytes.
inline constexpr std::size_t kMaxCredentialTargetBytes = 32767;
// Largest secret accepted, in bytes.
inline constexpr std::size_t kMaxCredentialSecretBytes = 2560;

enum class CredentialError : std::uint8_t {
  kUnavailable,   // the name cannot be addressed
  kReadFailed,    // reading failed for a reason other than absence (locked store included)
  kWriteFailed,   // writing failed (oversized secret included)
  kRemoveFailed,  // deleting failed for a reason other than absence
};

// The user-facing text of an error kind.
std::string_view credential_error_message(CredentialError error) noexcept;

enum class RemoveOutcome : std::uint8_t { kRemoved, kNotFound };

// The name of one entry as the store forms it.
struct CredentialName {
  std::string_view service;
  std::string_view user;
  std::string_view target;  // "{user}.{service}"
};

// "{user}.{service}".
std::string credential_target_name(std::string_view service, std::string_view user);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of the entry; nullopt when it does not exist.
  Result<std::optional<SecretBytes>, CredentialError> read(std::string_view service, std::string_view user);
  // Stores the secret bytes as they are, replacing an entry of the same name.
  Result<void, CredentialError> write(std::string_view service, std::string_view user,
                                      std::span<const std::uint8_t> secret);
  // Deletes the entry; a missing entry is reported as kNotFound, not as a failure.
  Result<RemoveOutcome, CredentialError> remove(std::string_view service, std::string_view user);

 protected:
  // Backend operations; called only with names and secrets within the limits.
  virtual Result<std::optional<SecretBytes>, CredentialError> read_entry(const CredentialName& name) = 0;
  virtual Result<void, CredentialError> write_entry(const CredentialName& name,
                                                    std::span<const std::uint8_t> secret) = 0;
  virtual Result<RemoveOutcome, CredentialError> remove_entry(const CredentialName& name) = 0;
};

}  // namespace quorlin::platform
