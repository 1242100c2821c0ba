// The credential vault's stored document and the older plain credential
// file: any bytes read or fail with a message, and a document that reads
// writes back to bytes that read to the same document.
#include "credential_vault/document.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  (void)vault::parse_legacy_credentials(fuzz::as_text(data, size));

  auto document = vault::decode_vault_document(std::span<const std::uint8_t>(data, size));
  if (!document) return 0;
  auto bytes = vault::encode_vault_document(*document);
  if (!bytes) fuzz::mismatch("a document that reads cannot be written: " + bytes.error());
  auto again = vault::decode_vault_document(bytes->bytes());
  if (!again) fuzz::mismatch("a written document does not read back: " + again.error());
  if (again->data != document->data || again->migrated_legacy != document->migrated_legacy ||
      again->session_revision != document->session_revision ||
      again->account_removals != document->account_removals) {
    fuzz::mismatch("a written document reads back to another document");
  }
  (void)vault::credential_snapshot_text(std::string("r1"), *document);
  return 0;
}
