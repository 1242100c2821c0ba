/*
 * Makes random version-4 UUIDs from OpenSSL's random bytes and checks UUID text; the two public
 * checks share one scanner that differs only in whether upper-case hex digits pass.
 */
#include "util/uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace quorlin {

std::string new_uuid_v4() {
  unsigned char b[16];
  // RAND_bytes returns 1 on success, so any other result means the 16 bytes cannot be trusted as
  // random and nothing is returned.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the system's random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so the 17th hex digit is always 8, 9, a or
  // b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digits, 32 plus 4 = 36 characters, with
    // hyphens at the indices check() expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

namespace {

bool check(std::string_view text, bool lower_only) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_uuid(std::string_view text) noexcept { return check(text, false); }
bool is_canonical_uuid(std::string_view text) noexcept { return check(text, true); }

}  // namespace quorlin
