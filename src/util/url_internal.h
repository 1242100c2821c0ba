// Pieces shared by the URL parser's translation units. Not for use outside
// src/util/url*.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"
#include "util/url.h"

namespace quorlin::url::detail {

// A percent-encode set as a 256-entry table over bytes. Bytes >= 0x80 (parts
// of non-ASCII UTF-8 sequences) are in every set, so encoding byte by byte
// equals the standard's UTF-8 percent-encoding of code points.
using EncodeSet = std::array<bool, 256>;

enum class EncodeSetKind { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

constexpr EncodeSet make_encode_set(EncodeSetKind kind) {
  EncodeSet set{};
  for (int c = 0; c < 256; ++c) set[c] = c < 0x20 || c > 0x7E;
  auto add = [&set](std::string_view chars) {
    for (char ch : chars) set[static_cast<unsigned char>(ch)] = true;
  };
  switch (kind) {
    case EncodeSetKind::kC0Control:
      break;
    case EncodeSetKind::kFragment:
      add(" \"<>`");
      break;
    case EncodeSetKind::kQuery:
      add(" \"#<>");
      break;
    case EncodeSetKind::kSpecialQuery:
      add(" \"#<>'");
      break;
    case EncodeSetKind::kPath:
      add(" \"#<>?^`{}");
      break;
    case EncodeSetKind::kUserinfo:
      add(" \"#<>?`{}/:;=@[\\]^|");
      break;
  }
  return set;
}

inline constexpr EncodeSet kC0ControlSet = make_encode_set(EncodeSetKind::kC0Control);
inline constexpr EncodeSet kFragmentSet = make_encode_set(EncodeSetKind::kFragment);
inline constexpr EncodeSet kQuerySet = make_encode_set(EncodeSetKind::kQuery);
inline constexpr EncodeSet kSpecialQuerySet = make_encode_set(EncodeSetKind::kSpecialQuery);
inline constexpr EncodeSet kPathSet = make_encode_set(EncodeSetKind::kPath);
inline constexpr EncodeSet kUserinfoSet = make_encode_set(EncodeSetKind::kUserinfo);

inline void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

inline void append_encoded(std::string& out, char ch, const EncodeSet& set) {
  const auto byte = static_cast<unsigned char>(ch);
  if (set[byte]) {
    append_percent_encoded(out, byte);
  } else {
    out.push_back(ch);
  }
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !set[static_cast<unsigned char>(text[j])]) ++j;
    out.append(text.data() + i, j - i);
    if (j < text.size()) append_percent_encoded(out, static_cast<unsigned char>(text[j++]));
    i = j;
  }
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(char c) {
  return is_ascii_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
using text::ascii_lower;
using text::is_valid_utf8;

// Appends `text` to `out`, replacing each maximal ill-formed subsequence by
// U+FFFD (the WHATWG/Unicode "UTF-8 decode" replacement behaviour).
void append_utf8_replacing_errors(std::string& out, std::string_view text);
// Percent-decodes bytes (no UTF-8 validation).
std::string percent_decode_bytes(std::string_view input);

struct Host {
  HostType type = HostType::kNone;
  std::string serialized;  // as it appears in the URL (IPv6 with brackets)
};

// The host parser. `special` is whether the URL's scheme is special
// (otherwise the input becomes an opaque host). Returns false and sets
// `error` on failure.
bool parse_host(std::string_view input, bool special, Host& host, ParseError& error);

}  // namespace quorlin::url::detail
