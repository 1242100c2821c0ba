/*
 * Loads the vault document from the credential store, or, when nothing is stored, moves the legacy
 * auth.json into it. A stored document is decoded and its receipts validated, and if it is marked
 * migrated_legacy, a leftover legacy file is deleted. Migration reads a size-limited file, parses
 * it, admits only the allowed credential fields, writes a new vault and reads it back under the
 * new revision before deleting the file. The returned revision is absent only when neither a vault
 * nor a legacy file exists.
 */
#include "credential_vault/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "credential_vault/chunked_storage.h"
#include "credential_vault/rules.h"

namespace quorlin::vault {
namespace {

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any successful stat counts, a directory included; reading such a path then fails in
  // read_whole_file.
  return ::stat(path.c_str(), &st) == 0;
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

// Reads the whole file; fails for anything that is not a readable file.
std::optional<platform::SecretBytes> read_whole_file(const std::filesystem::path& path, std::size_t size_hint) {
  // O_CLOEXEC keeps the descriptor out of any process started while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  platform::SecretBytes content;
  // The hint comes from stat, but the loop appends whatever it reads, so a file that grew since
  // then is still read whole.
  content.reserve(size_hint + 1);
  std::uint8_t buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // The stack buffer held credential bytes, so it is wiped before the function returns on both
  // paths.
  platform::wipe_memory(buffer, sizeof buffer);
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

// The stored vault holds a readable document under `revision`.
Status read_back(platform::CredentialStore& store, std::string_view service, std::string_view revision) {
  auto stored = read_vault(store, service);
  if (!stored) return Err{std::move(stored).error()};
  // No vault, or a revision other than the one just written, means another writer committed in
  // between.
  if (!stored.value() || stored.value()->revision != revision)
    return fail("Credentials changed in another window; retry the operation");
  if (!decode_vault_document(stored.value()->payload.bytes())) return fail("Invalid protected credential data");
  return {};
}

}  // namespace

Result<LoadedVault> load_vault_document(platform::CredentialStore& store,
                                        const std::optional<std::filesystem::path>& app_data_dir,
                                        std::string_view service) {
  // 1. The legacy path, resolved before the vault is read.
  if (!app_data_dir) return fail("Application data directory unavailable");
  // The path is resolved before the store is touched, so a missing data directory fails before any
  // read.
  const std::filesystem::path legacy = *app_data_dir / "auth.json";

  // 2. The stored vault.
  auto stored = read_vault(store, service);
  if (!stored) return Err{std::move(stored).error()};

  // 3. A stored document.
  if (stored.value()) {
    auto decoded = decode_vault_document(stored.value()->payload.bytes());
    if (!decoded) return fail("Invalid protected credential data");
    if (auto valid = validate_account_removals(decoded.value()); !valid) return Err{std::move(valid).error()};
    // A migrated document with the file still present deletes the file, and a failed deletion
    // fails the whole load.
    if (decoded->migrated_legacy && path_exists(legacy) && !remove_file(legacy))
      return fail("Unable to remove migrated plaintext credentials");
    return LoadedVault{std::move(stored.value()->revision), std::move(decoded).value()};
  }

  // 4. Nothing stored: migrate the legacy file when there is one.
  if (!path_exists(legacy)) return LoadedVault{std::nullopt, VaultDocument{}};
  struct stat st {};
  if (::stat(legacy.c_str(), &st) != 0) return fail("Unable to inspect legacy credentials");
  // LEGACY_MAX_BYTES is 1048576, so a 1048577-byte file is refused and a 1048576-byte one is read.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > LEGACY_MAX_BYTES)
    return fail("Legacy credential file exceeds migration limit");
  auto content = read_whole_file(legacy, static_cast<std::size_t>(st.st_size));
  if (!content) return fail("Unable to read legacy credentials");
  auto object = parse_legacy_credentials(content->view());
  // The plaintext buffer is cleared right after parsing, before the field checks can return early.
  content->clear();
  if (!object) return fail("Invalid legacy credentials; original file preserved");
  if (!has_only_allowed_fields(object.value()))
    return fail("Unexpected legacy credential file contents; original file preserved");

  VaultDocument migrated;
  migrated.data = std::move(object).value();
  migrated.migrated_legacy = true;
  auto encoded = encode_vault_document(migrated);
  if (!encoded) return Err{std::move(encoded).error()};
  std::string revision = new_revision();
  // No expected revision is passed, and the last flag is false because a migrated document has no
  // removal receipts.
  if (auto written = write_vault(store, service, std::nullopt, revision, encoded->bytes(), false); !written)
    return Err{std::move(written).error()};
  encoded->clear();
  // The file is the only other copy: it goes only once the vault reads back
  // as the migrated document under the new revision.
  if (auto back = read_back(store, service, revision); !back) return Err{std::move(back).error()};
  // A failed deletion after a confirmed write leaves the vault in place; the next load finds
  // migrated_legacy set and retries the deletion.
  if (!remove_file(legacy)) return fail("Unable to remove migrated plaintext credentials");
  return LoadedVault{std::move(revision), std::move(migrated)};
}

}  // namespace quorlin::vault
