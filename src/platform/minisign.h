// Verification of minisign signatures (both the prehashed and the legacy
// algorithm) with a minisign public key, using libsodium.
//
// Both texts arrive as the Base64 text of the whole minisign file, the way
// the update settings carry the key and the update manifests carry the
// signatures. The raw file text is accepted as well.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlin::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": signs the BLAKE2b-512 digest; "Ed": the raw bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Result<PublicKey> parse_public_key(std::string_view text);
Result<Signature> parse_signature(std::string_view text);

// Checks `data` against the signature and its trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
// Parses both texts, then verifies; fails closed on any decoding error.
Status verify(std::string_view public_key_text, std::string_view signature_text, std::span<const std::uint8_t> data);

}  // namespace quorlin::platform::minisign
