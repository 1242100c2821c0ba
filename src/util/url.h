// URL parsing and serialisation following the WHATWG URL Standard (the
// algorithm browsers use), so that what this program admits or rejects is
// exactly what a web view means by the same string.
//
// The parser works on UTF-8 text. Ill-formed UTF-8 in the input is treated as
// U+FFFD, as a browser does with lone surrogates. Domains go through ICU's
// UTS #46 processing (nontransitional, CheckBidi, CheckJoiners, no STD3
// rules); a label that needs Punycode may have at most 1000 code points
// (ICU's limit; DNS labels have at most 63 octets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::url {

// Why a string is not a URL (the standard's names for its failing
// validation errors).
enum class ParseError : std::uint8_t {
  kNone,
  kMissingSchemeNonRelativeUrl,  // no scheme, and no usable base URL
  kHostMissing,                  // special URL without host, or "user@" then nothing
  kPortOutOfRange,               // port above 65535
  kPortInvalid,                  // port with a non-digit
  kHostInvalidCodePoint,         // forbidden code point in an opaque host
  kDomainToAscii,                // IDNA processing failed (or gave an empty name)
  kDomainInvalidCodePoint,       // forbidden code point in a domain
  kIpv4Invalid,                  // a host that ends in a number but is no valid IPv4 address
  kIpv6Invalid,                  // malformed "[...]" address
  kTooLong,                      // serialisation would exceed 4 GiB
};

std::string_view to_string(ParseError error) noexcept;

// What the host of a URL is.
enum class HostType : std::uint8_t {
  kNone,    // no host at all ("mailto:x", "quorlin:/path")
  kEmpty,   // empty host ("file:///x", "foo://")
  kDomain,  // ASCII domain after IDNA processing ("example.com", "xn--zca.de")
  kIpv4,    // "127.0.0.1"
  kIpv6,    // "[::1]" (hostname() includes the brackets)
  kOpaque,  // host of a non-special URL, kept percent-encoded ("quorlin://localhost")
};

// A parsed URL. Immutable value; the getters return views into the object's
// own serialisation, valid as long as the object lives unchanged.
class Url {
 public:
  // The basic URL parser. `base` resolves relative input. nullopt on
  // failure; `error` (optional) receives the reason.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr,
                                  ParseError* error = nullptr);

  // Same, with the base given as a string (as `new URL(input, base)` does):
  // fails when the base itself does not parse.
  static std::optional<Url> parse(std::string_view input, std::string_view base,
                                  ParseError* error = nullptr);

  // WHATWG URL API getters.
  std::string_view href() const noexcept { return href_; }
  std::string_view protocol() const noexcept { return slice(0, scheme_end_ + 1); }  // "https:"
  std::string_view username() const noexcept { return slice(username_begin_, username_end_); }
  std::string_view password() const noexcept { return slice(password_begin_, password_end_); }
  std::string_view host() const noexcept { return slice(host_begin_, host_end_); }  // with ":port"
  std::string_view hostname() const noexcept { return slice(host_begin_, hostname_end_); }
  std::string_view port() const noexcept;  // "" when absent or the scheme's default
  std::string_view pathname() const noexcept { return slice(path_begin_, path_end_); }
  std::string_view search() const noexcept;  // "" when the query is null or empty
  std::string_view hash() const noexcept;    // "" when the fragment is null or empty
  // Serialised ASCII origin: "https://example.com:8443", or "null" when opaque
  // (file:, non-special schemes, blob: not wrapping http(s)).
  std::string origin() const;

  std::string_view scheme() const noexcept { return slice(0, scheme_end_); }  // "https"
  // The port as a number; nullopt exactly when port() is "" (no port, or the
  // scheme's default port, which the parser drops).
  std::optional<std::uint16_t> port_number() const noexcept {
    return port_ < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(port_));
  }
  bool is_special() const noexcept { return special_; }
  bool has_credentials() const noexcept {
    return username_end_ != username_begin_ || password_end_ != password_begin_;
  }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  HostType host_type() const noexcept { return host_type_; }
  bool has_host() const noexcept { return host_type_ != HostType::kNone; }

  // Raw query and fragment without "?" / "#": nullopt when absent, "" when
  // present but empty ("https://a/?" has an empty query, "https://a/" none).
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlBuilder;
  static constexpr std::uint32_t kNpos = 0xFFFFFFFFu;
  Url() = default;
  std::string_view slice(std::uint32_t begin, std::uint32_t end) const noexcept {
    return std::string_view(href_).substr(begin, end - begin);
  }

  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of the ':' after the scheme
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, hostname_end_ = 0, host_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = kNpos;     // first char after '?', kNpos when null
  std::uint32_t fragment_begin_ = kNpos;  // first char after '#', kNpos when null
  std::int32_t port_ = -1;
  HostType host_type_ = HostType::kNone;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Percent-decodes `input` ("%41" -> "A"; a '%' not followed by two hex digits
// stays) and returns UTF-8 text: byte sequences that are not well-formed UTF-8
// become U+FFFD.
std::string percent_decode(std::string_view input);

}  // namespace quorlin::url
