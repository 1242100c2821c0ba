/*
 * Checks names and secret sizes once, for every backend, before a CredentialName reaches
 * read_entry, write_entry or remove_entry. Each public call builds the "{user}.{service}" target
 * first, since its length is one of the limits. Any name that fails the checks is answered with
 * kUnavailable, and the backend is not called.
 */
#include "platform/credstore/credential_store.h"

#include "util/text.h"

namespace quorlin::platform {
namespace {

// Names travel to the backends as text (UTF-16 on one platform, D-Bus
// strings on another): they must be well-formed UTF-8 without NUL.
bool is_clean_name(std::string_view s) {
  return s.find('\0') == std::string_view::npos && text::is_valid_utf8(s);
}

bool addressable(std::string_view service, std::string_view user, const std::string& target) {
  // The service name has no bound of its own. It is held within the target's 32,767 bytes, which
  // also count the user name and the dot.
  return user.size() <= kMaxCredentialUserBytes && !target.empty() && target.size() <= kMaxCredentialTargetBytes &&
         is_clean_name(service) && is_clean_name(user);
}

}  // namespace

std::string_view credential_error_message(CredentialError error) noexcept {
  switch (error) {
    case CredentialError::kUnavailable:
      return "Credential vault unavailable";
    case CredentialError::kReadFailed:
      return "Credential vault is locked or unavailable";
    case CredentialError::kWriteFailed:
      return "Unable to save credentials in the OS vault";
    case CredentialError::kRemoveFailed:
      return "Unable to remove credentials from the OS vault";
  }
  // Reached only for a value outside the four named kinds, which then gets the kUnavailable text.
  return "Credential vault unavailable";
}

std::string credential_target_name(std::string_view service, std::string_view user) {
  std::string target;
  target.reserve(user.size() + 1 + service.size());
  // For example, service "mail" and user "ana" give "ana.mail".
  target.append(user).append(".").append(service);
  return target;
}

Result<std::optional<SecretBytes>, CredentialError> CredentialStore::read(std::string_view service,
                                                                         std::string_view user) {
  const std::string target = credential_target_name(service, user);
  if (!addressable(service, user, target)) return Err{CredentialError::kUnavailable};
  return read_entry(CredentialName{service, user, target});
}

Result<void, CredentialError> CredentialStore::write(std::string_view service, std::string_view user,
                                                     std::span<const std::uint8_t> secret) {
  const std::string target = credential_target_name(service, user);
  if (!addressable(service, user, target)) return Err{CredentialError::kUnavailable};
  // The name is checked first, so a bad name with an oversized secret answers kUnavailable, not
  // kWriteFailed.
  if (secret.size() > kMaxCredentialSecretBytes) return Err{CredentialError::kWriteFailed};
  return write_entry(CredentialName{service, user, target}, secret);
}

Result<RemoveOutcome, CredentialError> CredentialStore::remove(std::string_view service, std::string_view user) {
  const std::string target = credential_target_name(service, user);
  if (!addressable(service, user, target)) return Err{CredentialError::kUnavailable};
  return remove_entry(CredentialName{service, user, target});
}

}  // namespace quorlin::platform
