/*
 * Decodes, checks and encodes UTF-8, and trims, counts and cuts text by code point.
 * decode_utf8_char is the single validator: is_valid_utf8, decode_utf8, the backward scan in
 * last_char and the trimming and counting helpers all call it, so they agree on which bytes are
 * well-formed. Whitespace is judged by ICU's White_Space property. Counting and truncation treat
 * each ill-formed byte as one code point, so they never fail.
 */
#include "util/text.h"

#include <unicode/uchar.h>

namespace quorlin::text {

// Requires pos < s.size(), because p[0] is read unchecked. n is the number of bytes left, and
// cont() checks that a continuation byte is both present and of the form 10xxxxxx. Example: E2 82
// AC takes the three-byte branch and gives (2 << 12) | (2 << 6) | 0x2C = U+20AC.
std::size_t decode_utf8_char(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const std::size_t n = s.size() - pos;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 would only form overlong two-byte encodings of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Guards the unchecked read of p[1] below, whose narrower range is checked apart from cont().
    if (n < 2) return 0;
    const unsigned char b1 = p[1];
    // E0 needs A0..BF (no overlongs); ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2)) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    const unsigned char b1 = p[1];
    // F0 needs 90..BF (no overlongs); F4 needs 80..8F (nothing past U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  // A continuation byte (80..BF) in lead position, or any byte from F5 to FF, never starts a
  // sequence.
  return 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII needs no decoding, so it skips the call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8_char(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so s.size() is an upper bound on the count.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8_char(s, i, cp);
    if (len == 0) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Example: U+00E9 takes the two-byte branch and gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

namespace {

// Length of the well-formed sequence that ends at s[end - 1], or 0.
std::size_t last_char(std::string_view s, std::size_t end, char32_t& cp) noexcept {
  std::size_t start = end;
  // Step back over at most three continuation bytes to the lead byte.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  // Example: "a" followed by C2 A0 (U+00A0) with end 3 steps back to start 1 and decodes length 2,
  // and 1 + 2 == 3 gives 2. A lead byte that does not decode to exactly end, such as one before a
  // stray continuation byte, gives 0 and so stops trimming.
  const std::size_t len = decode_utf8_char(s, start, cp);
  return start + len == end ? len : 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8_char(s, begin, cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  // end > begin keeps the backward scan from passing the front trim, so text that is all
  // whitespace gives an empty view.
  while (end > begin) {
    char32_t cp;
    const std::size_t len = last_char(s, end, cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

namespace {

// Length of the code point at s[i]: its sequence, or 1 for an ill-formed byte.
std::size_t char_len(std::string_view s, std::size_t i) noexcept {
  char32_t cp;
  const std::size_t len = decode_utf8_char(s, i, cp);
  return len == 0 ? 1 : len;
}

}  // namespace

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t count = 0;
  // Example: "a" followed by C3 A9 and a lone FF counts 3, one for each of the letter, the
  // two-byte sequence and the ill-formed byte.
  for (std::size_t i = 0; i < s.size(); i += char_len(s, i)) ++count;
  return count;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Whole sequences are stepped over, so n = 1 on C3 A9 keeps both bytes, and n = 0 gives "".
  for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) i += char_len(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace quorlin::text
