// Byte encodings and digests. Byte strings are held in std::string.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::encoding {

// Standard Base64 (RFC 4648 alphabet with '+' and '/') with '=' padding.
std::string base64_encode(std::string_view bytes);

// Strict decoding of base64_encode()'s form: the length a multiple of four,
// only alphabet characters, '=' only as one or two final padding characters,
// unused bits zero, no white space. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);
// The same, decoded straight into `out` (its old content replaced); false
// where base64_decode answers nullopt.
bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out);
// The same, decoded into the `room` bytes at `out` (for a text decoded a
// piece at a time into one buffer); false also when the bytes would not
// fit. How many bytes were written in `written`.
bool base64_decode_to(std::string_view text, std::uint8_t* out, std::size_t room, std::size_t& written);
// How many bytes `text` decodes to, read from its length and final padding
// alone (so a bound can be checked before decoding): exact for text in
// base64_encode()'s form, never less than what decoding could give.
std::size_t base64_decoded_size(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

}  // namespace quorlin::encoding
