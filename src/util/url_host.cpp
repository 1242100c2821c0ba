// Host parsing for the URL parser: domains (IDNA via ICU's UTS #46
// implementation), IPv4 in all its legacy forms, IPv6, and opaque hosts.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/url_internal.h"

namespace quorlin::url::detail {
namespace {

constexpr bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---------------------------------------------------------------- IPv4

// The IPv4 number parser: decimal, "0x" hex or "0" octal. Values are
// saturated just above 2^32, which is enough to tell "too large".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kSaturated = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// "Ends in a number": decides whether a domain is to be read as IPv4.
bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) return false;  // the single part was empty
  }
  const auto dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // A trailing dot is allowed ("1.2.3.4."); more than four parts are not.
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == numbers.size()) return std::nullopt;
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// ---------------------------------------------------------------- IPv6

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && is_ascii_hex_digit(input[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_ascii_digit(input[p])) return std::nullopt;
        while (p < n && is_ascii_digit(input[p])) {
          const int number = input[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------- domains

UIDNA* uts46() {
  // Nontransitional processing, CheckBidi and CheckJoiners on,
  // UseSTD3ASCIIRules off. The object is immutable and safe to share between
  // threads; it lives for the whole process.
  static UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// UTS #46 checks the URL Standard switches off (CheckHyphens and
// VerifyDnsLength are false); ICU always reports them, so they are masked.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// UTS #46 ToASCII with the options above; false when it refuses the domain.
bool uts46_to_ascii(std::string_view domain, std::string& out) {
  UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > 0x3FFFFFFF) return false;
  out.resize(domain.size() * 4 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

void ascii_lowercase_into(std::string_view domain, std::string& out) {
  out.clear();
  out.reserve(domain.size());
  for (char c : domain) out.push_back(ascii_lower(c));
}

// "Domain to ASCII" with beStrict = false, including the empty-result and
// forbidden-domain-code-point checks.
bool domain_to_ascii(std::string_view domain, std::string& out, ParseError& error) {
  bool ascii = true;
  bool ace_label = false;
  bool forbidden = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) ascii = false;
    if (is_forbidden_domain_code_point(domain[i])) forbidden = true;
    if ((i == 0 || domain[i - 1] == '.') && starts_with_ace_prefix(domain.substr(i))) ace_label = true;
  }
  if (ascii && !ace_label) {
    // ASCII without punycode labels: UTS #46 with these options only lowercases.
    ascii_lowercase_into(domain, out);
  } else if (!uts46_to_ascii(domain, out)) {
    // An ASCII domain that ToASCII refuses (a punycode label that does not
    // decode, or decodes to a label that breaks UTS #46's checks) stands for
    // itself, lowercased, unless it holds a forbidden domain code point.
    // Non-ASCII input that ToASCII refuses fails. "Ends in a number" then
    // reads the result as before.
    if (!ascii || forbidden) {
      error = ParseError::kDomainToAscii;
      return false;
    }
    ascii_lowercase_into(domain, out);
  }
  if (out.empty()) {
    error = ParseError::kDomainToAscii;
    return false;
  }
  for (char c : out) {
    if (is_forbidden_domain_code_point(c)) {
      error = ParseError::kDomainInvalidCodePoint;
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_host(std::string_view input, bool special, Host& host, ParseError& error) {
  if (!input.empty() && input.front() == '[') {
    std::optional<std::array<std::uint16_t, 8>> address;
    if (input.size() >= 2 && input.back() == ']') address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      error = ParseError::kIpv6Invalid;
      return false;
    }
    host.type = HostType::kIpv6;
    host.serialized = serialize_ipv6(*address);
    return true;
  }

  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) {
        error = ParseError::kHostInvalidCodePoint;
        return false;
      }
    }
    host.type = input.empty() ? HostType::kEmpty : HostType::kOpaque;
    host.serialized.clear();
    append_encoded(host.serialized, input, kC0ControlSet);
    return true;
  }

  // Special host: percent-decode, read as UTF-8 (ill-formed bytes become
  // U+FFFD, which IDNA rejects), then domain to ASCII.
  std::string domain;
  std::string decoded = percent_decode_bytes(input);
  if (is_valid_utf8(decoded)) {
    domain = std::move(decoded);
  } else {
    append_utf8_replacing_errors(domain, decoded);
  }
  std::string ascii;
  if (!domain_to_ascii(domain, ascii, error)) return false;
  if (ends_in_a_number(ascii)) {
    const auto ipv4 = parse_ipv4(ascii);
    if (!ipv4) {
      error = ParseError::kIpv4Invalid;
      return false;
    }
    host.type = HostType::kIpv4;
    host.serialized = serialize_ipv4(*ipv4);
    return true;
  }
  host.type = HostType::kDomain;
  host.serialized = std::move(ascii);
  return true;
}

}  // namespace quorlin::url::detail
