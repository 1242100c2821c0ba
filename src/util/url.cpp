// The basic URL parser state machine, the URL serialiser and the URL API
// getters. Hosts are parsed in url_host.cpp.
#include "util/url.h"

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "util/url_internal.h"

namespace quorlin::url {

using namespace detail;

// Gives fixed, readable text for each ParseError; the final return covers a value outside the
// listed enumerators.
std::string_view to_string(ParseError error) noexcept {
  switch (error) {
    case ParseError::kNone: return "no error";
    case ParseError::kMissingSchemeNonRelativeUrl: return "missing scheme and no usable base URL";
    case ParseError::kHostMissing: return "host missing";
    case ParseError::kPortOutOfRange: return "port out of range";
    case ParseError::kPortInvalid: return "invalid port";
    case ParseError::kHostInvalidCodePoint: return "forbidden code point in host";
    case ParseError::kDomainToAscii: return "domain to ASCII failed";
    case ParseError::kDomainInvalidCodePoint: return "forbidden code point in domain";
    case ParseError::kIpv4Invalid: return "invalid IPv4 address";
    case ParseError::kIpv6Invalid: return "invalid IPv6 address";
    case ParseError::kTooLong: return "URL too long";
  }
  return "unknown error";
}

namespace detail {

// Copies text and writes one U+FFFD for each ill-formed byte or cut-short sequence. Example: E2 82
// followed by 'A' is a three-byte lead with one good continuation byte, so those two bytes become
// one U+FFFD and 'A' is copied. C0 80 gives two U+FFFD, since C0 is never a lead and 80 alone is a
// stray continuation byte.
void append_utf8_replacing_errors(std::string& out, std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int needed;
    // lower and upper bound only the first continuation byte, narrowed for E0, ED, F0 and F4 as in
    // decode_utf8_char; the loop resets them to 80..BF after that byte.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix of the sequence; if it is cut short,
    // that prefix (the "maximal subpart") becomes one U+FFFD.
    std::size_t k = 1;
    for (; k <= static_cast<std::size_t>(needed); ++k) {
      // Running out of input counts as a cut-short sequence.
      if (i + k >= n) break;
      const auto cb = static_cast<unsigned char>(text[i + k]);
      if (cb < lower || cb > upper) break;
      lower = 0x80;
      upper = 0xBF;
    }
    // k reaches needed + 1 only when the lead and all its continuation bytes were accepted.
    // Otherwise i still moves past only the k bytes accepted, so the byte that broke the sequence
    // is read again as a possible lead.
    if (k == static_cast<std::size_t>(needed) + 1) {
      out.append(text.substr(i, k));
    } else {
      out += kReplacement;
    }
    i += k;
  }
}

// Each '%' followed by two hex digits becomes one byte, so "%2F" gives '/'. Any other '%' is
// copied as it is, as in "%4g" or "%4" at the end. The bytes are not checked for UTF-8 here.
std::string percent_decode_bytes(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace detail

// Decoded bytes that are not well-formed UTF-8 have each ill-formed part replaced by U+FFFD, so
// the result is always valid UTF-8.
std::string percent_decode(std::string_view input) {
  std::string bytes = percent_decode_bytes(input);
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  append_utf8_replacing_errors(out, bytes);
  return out;
}

namespace {

// Bytes are read as unsigned char (0 to 255), so -1 can never be mistaken for input.
constexpr int kEof = -1;

// The special schemes and their default ports (-1: none).
bool special_scheme(std::string_view scheme, int& default_port) {
  if (scheme == "http" || scheme == "ws") {
    default_port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    default_port = 443;
  } else if (scheme == "ftp") {
    default_port = 21;
  } else if (scheme == "file") {
    // file is special yet has no default port.
    default_port = -1;
  } else {
    // default_port is written for a non-special scheme too, so the caller never keeps a stale
    // value.
    default_port = -1;
    return false;
  }
  return true;
}

// Accepts '|' as well as ':' after the letter; is_normalized_windows_drive_letter accepts only
// ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// True for "C:", "C|", "C:/x" or "C:?q"; false for "C:x", whose third byte does not end the
// segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// lower must already be in lower case; only a is folded, and only for ASCII.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// Dot segments may be percent-encoded in either case: ".%2E" and "%2e%2E" both count as "..".
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Bytes that end a run of ordinary code points in a state.
using StopSet = std::array<bool, 256>;
// The set is built at compile time, and indexing it with the byte as unsigned char covers all 256
// values.
constexpr StopSet make_stop_set(std::string_view stops) {
  StopSet set{};
  for (char c : stops) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr StopSet kSpecialPathStops = make_stop_set("/\\?#");
constexpr StopSet kPathStops = make_stop_set("/?#");
constexpr StopSet kOpaquePathStops = make_stop_set("?#");
constexpr StopSet kQueryStops = make_stop_set("#");
// Host runs also stop at ':' and at the brackets, so the host state sees each of them on its own
// and can track IPv6 brackets and the port separator.
constexpr StopSet kSpecialHostStops = make_stop_set(":[]/\\?#");
constexpr StopSet kHostStops = make_stop_set(":[]/?#");

// Names one step of the parser each. run() moves between them; a state consumes what it needs and
// steps p back to hand the current code point to the next state.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Strips leading and trailing C0 controls and spaces, removes tabs and
// newlines, and replaces ill-formed UTF-8. Returns a view of `raw` when
// nothing had to change.
std::string_view prepare_input(std::string_view raw, std::string& storage) {
  std::string_view s = raw;
  // Replacement comes first, so the trimming and the tab removal below work on well-formed UTF-8.
  // The <= 0x20 test never trims a byte above 0x7F.
  if (!is_valid_utf8(s)) {
    storage.clear();
    append_utf8_replacing_errors(storage, s);
    s = storage;
  }
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  bool has_tab_or_newline = false;
  // The first scan avoids a copy when there is nothing to remove.
  for (char c : s) has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
  if (has_tab_or_newline) {
    std::string cleaned;
    cleaned.reserve(s.size());
    for (char c : s) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    // The returned view may point into storage, so the caller must keep storage alive for as long
    // as it uses the view.
    storage = std::move(cleaned);
    s = storage;
  }
  return s;
}

}  // namespace

// The URL record while it is being parsed. A list path is kept serialised
// ("/a/b": one '/' before each segment), which makes shortening and copying
// cheap.
namespace detail {
// Host type kNone means no host at all, as opposed to an empty host. port -1 means no port or the
// scheme's default. has_query and has_fragment tell an empty query or fragment from none.
struct Record {
  std::string scheme;
  bool special = false;
  int default_port = -1;
  std::string username;
  std::string password;
  Host host;  // type kNone: null host
  std::int32_t port = -1;
  std::string path;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};
}  // namespace detail

// run() parses input_ into url_ against the optional base_, and build() then serialises url_ into
// a Url. buffer_ collects the scheme, host, port or path segment in progress and is cleared once
// that part is used.
class UrlBuilder {
 public:
  // input_ is a view, so the text it points to must outlive the builder.
  UrlBuilder(std::string_view input, const Url* base) : input_(input), base_(base) {}

  bool run(ParseError& error);
  bool build(Url& out, ParseError& error) const;

 private:
  // Keeps special and default_port consistent with the scheme; every scheme change goes through
  // here.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    url_.special = special_scheme(url_.scheme, url_.default_port);
  }
  // Reads the base's host_type_ and port_ members directly.
  void copy_base_authority() {
    url_.username = base_->username();
    url_.password = base_->password();
    url_.host.type = base_->host_type_;
    url_.host.serialized = base_->hostname();
    url_.port = base_->port_;
  }
  void copy_base_query() {
    const auto q = base_->query();
    url_.has_query = q.has_value();
    url_.query = q.value_or(std::string_view{});
  }
  void start_query() {
    url_.has_query = true;
    url_.query.clear();
  }
  void start_fragment() {
    url_.has_fragment = true;
    url_.fragment.clear();
  }
  // Takes the segment after the leading '/' of a serialised path: "/C:/x" gives "C:", "/a" gives
  // "a", and "" gives "".
  std::string_view first_segment(std::string_view path) const {
    if (path.empty()) return {};
    const auto end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  // Drops the last segment with its '/': "/a/b" becomes "/a", and "/a" becomes "". A file path
  // that is only a normalized drive letter ("/C:") is kept, so ".." cannot climb above the drive.
  void shorten_path() {
    std::string& path = url_.path;
    if (url_.scheme == "file" && !path.empty() && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(first_segment(path))) {
      return;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
  }
  bool host_from_buffer(ParseError& error) {
    Host host;
    // On failure parse_host has set error, and url_.host and buffer_ are left as they were.
    if (!parse_host(buffer_, url_.special, host, error)) return false;
    url_.host = std::move(host);
    buffer_.clear();
    return true;
  }

  std::string_view input_;
  const Url* base_;
  Record url_;
  std::string buffer_;
};

// p is signed so a state can set it to -1 and have the loop's ++p restart at 0. The end of input
// is delivered as c == kEof with p == n. A state that steps p back there makes the next state see
// kEof too, and the loop ends once a state leaves p at n or beyond.
bool UrlBuilder::run(ParseError& error) {
  State state = State::kSchemeStart;
  bool inside_brackets = false;
  const auto n = static_cast<std::ptrdiff_t>(input_.size());
  std::ptrdiff_t p = 0;
  // End of the run of code points from `from` that contains none of `stops`.
  auto run_end = [&](std::ptrdiff_t from, const StopSet& stops) {
    std::size_t i = static_cast<std::size_t>(from);
    while (i < input_.size() && !stops[static_cast<unsigned char>(input_[i])]) ++i;
    return i;
  };
  // Looks at the byte after the current one without consuming it.
  auto remaining_starts_with = [&](char ch) {
    return p + 1 < n && input_[static_cast<std::size_t>(p + 1)] == ch;
  };

  for (;;) {
    const int c = p < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p)]) : kEof;
    // For special URLs a backslash acts as a path separator.
    const bool special_slash = url_.special && c == '\\';

    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // The same code point is read again in kNoScheme.
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // buffer_ has been moved from, so it is cleared to leave it empty for the host or path.
          set_scheme(std::move(buffer_));
          buffer_.clear();
          // file is tested before the shared-base case, so "file:" always goes through the file
          // states.
          if (url_.scheme == "file") {
            state = State::kFile;
          } else if (url_.special && base_ != nullptr && base_->scheme() == url_.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url_.special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // Anything else, such as "mailto:x", has an opaque path: no host and no segments.
            url_.opaque_path = true;
            url_.path.clear();
            state = State::kOpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::kNoScheme;
          // The text was not a scheme after all, as in "a b" or in "ab" with no ':', so the input
          // is read again from its first code point as relative to the base.
          p = -1;  // start over from the first code point
        }
        break;

      case State::kNoScheme:
        // Without a base, or with an opaque-path base when the input is not a bare fragment, there
        // is nothing to resolve against. With base "mailto:x", the input "#f" keeps the base's
        // path and query and sets the fragment.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          error = ParseError::kMissingSchemeNonRelativeUrl;
          return false;
        } else if (base_->opaque_path_) {
          set_scheme(std::string(base_->scheme()));
          url_.opaque_path = true;
          url_.path = base_->pathname();
          copy_base_query();
          start_fragment();
          state = State::kFragment;
        } else if (base_->scheme() != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        set_scheme(std::string(base_->scheme()));
        if (c == '/' || (url_.special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_base_authority();
          url_.path = base_->pathname();
          copy_base_query();
          if (c == '?') {
            start_query();
            state = State::kQuery;
          } else if (c == '#') {
            start_fragment();
            state = State::kFragment;
          } else if (c != kEof) {
            url_.has_query = false;
            url_.query.clear();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      // Runs after one slash: a second slash, or a backslash for special URLs, starts a new
      // authority. Otherwise the base's authority is kept, and the input path replaces the base's
      // path from the root.
      case State::kRelativeSlash:
        if (url_.special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_base_authority();
          state = State::kPath;
          --p;
        }
        break;

      // "http:h" and "http:/h" are accepted as though "//" were there; --p hands the code point on
      // unread.
      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority: {
        // The authority runs to the first '/', '?' or '#' ('\\' too for
        // special URLs); what precedes its last '@' is the userinfo, where any
        // earlier '@' is data (percent-encoded like every userinfo '@').
        const auto start = static_cast<std::size_t>(p);
        // The authority ends at the same stops as a path, and one scan finds its end instead of
        // going code point by code point.
        const std::size_t end = run_end(p, url_.special ? kSpecialPathStops : kPathStops);
        const std::string_view authority = input_.substr(start, end - start);
        // The last '@' splits userinfo from host: in "a@b@h" the userinfo is "a@b" and the host
        // starts at 'h'. Only the first ':' of the userinfo separates the password; later ones are
        // encoded as data.
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
          bool password_token_seen = false;
          for (char ch : authority.substr(0, at)) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username, ch, kUserinfoSet);
          }
          if (at + 1 == authority.size()) {
            error = ParseError::kHostMissing;
            return false;
          }
        }
        // Sets p one before the host's first code point (start itself when there is no '@'), so
        // the loop's ++p lands on it.
        p = static_cast<std::ptrdiff_t>(start + (at == std::string_view::npos ? 0 : at + 1)) - 1;
        state = State::kHost;
        break;
      }

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) {
            error = ParseError::kHostMissing;
            return false;
          }
          if (!host_from_buffer(error)) return false;
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash) {
          // --p leaves the terminator for kPathStart. Only special URLs require a host here; an
          // empty buffer of any other URL goes to parse_host.
          --p;
          if (url_.special && buffer_.empty()) {
            error = ParseError::kHostMissing;
            return false;
          }
          if (!host_from_buffer(error)) return false;
          state = State::kPathStart;
        } else if (c == '[' || c == ']') {
          // '[' opens and ']' closes the bracket span, and both are kept in the buffer for
          // parse_host.
          inside_brackets = c == '[';
          buffer_.push_back(static_cast<char>(c));
        } else {
          // The current code point (possibly a ':' inside brackets) and the run after it.
          const std::size_t end = run_end(p + 1, url_.special ? kSpecialHostStops : kHostStops);
          buffer_.append(input_.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)));
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kPort:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash) {
          if (!buffer_.empty()) {
            std::int64_t port = 0;
            // The check after each digit keeps port within 65535 long before int64 could overflow,
            // so "99999999999999999999" fails at its fifth digit.
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              if (port > 65535) {
                error = ParseError::kPortOutOfRange;
                return false;
              }
            }
            url_.port = port == url_.default_port ? -1 : static_cast<std::int32_t>(port);
            buffer_.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          // Any other byte, as in "h:8a", makes the port invalid.
          error = ParseError::kPortInvalid;
          return false;
        }
        break;

      case State::kFile:
        // A file URL always has a host, which is empty unless one is read or taken from the base.
        set_scheme("file");
        url_.host = Host{HostType::kEmpty, {}};
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme() == "file") {
          url_.host = Host{base_->host_type_, std::string(base_->hostname())};
          url_.path = base_->pathname();
          copy_base_query();
          if (c == '?') {
            start_query();
            state = State::kQuery;
          } else if (c == '#') {
            start_fragment();
            state = State::kFragment;
          } else if (c != kEof) {
            url_.has_query = false;
            url_.query.clear();
            // A segment that starts with a drive letter, as in "D:/x", replaces the base path
            // instead of being appended to its directory.
            if (!starts_with_windows_drive_letter(input_.substr(static_cast<std::size_t>(p)))) {
              shorten_path();
            } else {
              url_.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          // Without a file base the input is a path on an empty host.
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme() == "file") {
            url_.host = Host{base_->host_type_, std::string(base_->hostname())};
            const std::string_view base_first = first_segment(base_->pathname());
            if (!starts_with_windows_drive_letter(input_.substr(static_cast<std::size_t>(p))) &&
                is_normalized_windows_drive_letter(base_first)) {
              url_.path.push_back('/');
              url_.path.append(base_first);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the first path segment; the
            // buffer carries on into the path state.
            state = State::kPath;
          } else if (buffer_.empty()) {
            url_.host = Host{HostType::kEmpty, {}};
            state = State::kPathStart;
          } else {
            if (!host_from_buffer(error)) return false;
            if (url_.host.serialized == "localhost") url_.host = Host{HostType::kEmpty, {}};
            state = State::kPathStart;
          }
        } else {
          // The host is taken byte by byte without encoding; host_from_buffer validates it.
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (url_.special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
          state = State::kQuery;
        } else if (c == '#') {
          start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        // Each segment is finished at a separator. After kPathStart has consumed the leading '/',
        // "a/./b/../c" builds "/a", keeps it on ".", grows to "/a/b", shortens to "/a" on "..",
        // and ends as "/a/c".
        if (c == kEof || c == '/' || special_slash || c == '?' || c == '#') {
          const bool slash = c == '/' || special_slash;
          // ".." removes the last segment. When it ends the path instead of being followed by a
          // slash, a '/' is added, so "/a/b/.." gives "/a/" and not "/a".
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.path.push_back('/');
          } else if (is_single_dot_segment(buffer_)) {
            // Likewise "/a/." gives "/a/", while a "." followed by a slash adds nothing.
            if (!slash) url_.path.push_back('/');
          } else {
            // The first segment of a file path written "C|" is normalised to "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path.push_back('/');
            url_.path += buffer_;
          }
          buffer_.clear();
          if (c == '?') {
            start_query();
            state = State::kQuery;
          } else if (c == '#') {
            start_fragment();
            state = State::kFragment;
          }
        } else {
          // The run is percent-encoded with kPathSet before the dot tests above see it. p is set
          // so that the stop byte is handled on the next turn.
          const std::size_t end = run_end(p, url_.special ? kSpecialPathStops : kPathStops);
          append_encoded(buffer_, input_.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)), kPathSet);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
          state = State::kQuery;
        } else if (c == '#') {
          start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          const std::size_t end = run_end(p, kOpaquePathStops);
          std::string_view run = input_.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p));
          // A space right before "?" or "#" is written as "%20", so an
          // opaque path never ends in a space.
          const bool space_before_stop = end < input_.size() && run.back() == ' ';
          if (space_before_stop) run.remove_suffix(1);
          append_encoded(url_.path, run, kC0ControlSet);
          if (space_before_stop) url_.path += "%20";
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          // Special schemes encode with kSpecialQuerySet and others with kQuerySet; the query runs
          // to the first '#'.
          const std::size_t end = run_end(p, kQueryStops);
          append_encoded(url_.query, input_.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                         url_.special ? kSpecialQuerySet : kQuerySet);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          // The fragment is the rest of the input, encoded in one call; p = n - 1 makes the loop
          // end after one more kEof turn.
          append_encoded(url_.fragment, input_.substr(static_cast<std::size_t>(p)), kFragmentSet);
          p = n - 1;
        }
        break;
    }

    // Reached only when the state left p at n or beyond; a state that stepped back gets one more
    // turn.
    if (p >= n) break;
    ++p;
  }
  return true;
}

bool UrlBuilder::build(Url& out, ParseError& error) const {
  const Record& r = url_;
  std::string& h = out.href_;
  h.reserve(r.scheme.size() + r.username.size() + r.password.size() + r.host.serialized.size() +
            r.path.size() + r.query.size() + r.fragment.size() + 16);
  auto pos = [&h] { return static_cast<std::uint32_t>(h.size()); };

  h = r.scheme;
  out.scheme_end_ = pos();
  h.push_back(':');
  if (r.host.type != HostType::kNone) {
    h += "//";
    out.username_begin_ = pos();
    h += r.username;
    out.username_end_ = pos();
    if (!r.password.empty()) h.push_back(':');
    out.password_begin_ = pos();
    h += r.password;
    out.password_end_ = pos();
    if (!r.username.empty() || !r.password.empty()) h.push_back('@');
    out.host_begin_ = pos();
    h += r.host.serialized;
    out.hostname_end_ = pos();
    if (r.port >= 0) {
      h.push_back(':');
      h += std::to_string(r.port);
    }
    out.host_end_ = pos();
  } else {
    // Without a host every authority offset collapses to the same point, so each of those getters
    // returns an empty view.
    out.username_begin_ = out.username_end_ = out.password_begin_ = out.password_end_ = pos();
    out.host_begin_ = out.hostname_end_ = out.host_end_ = pos();
    // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
    if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') h += "/.";
  }
  out.path_begin_ = pos();
  h += r.path;
  out.path_end_ = pos();
  if (r.has_query) {
    h.push_back('?');
    out.query_begin_ = pos();
    h += r.query;
  }
  if (r.has_fragment) {
    h.push_back('#');
    out.fragment_begin_ = pos();
    h += r.fragment;
  }
  // A href of kNpos bytes or more is refused, so every stored offset stays below kNpos, which the
  // getters read as absent.
  if (h.size() >= Url::kNpos) {
    error = ParseError::kTooLong;
    return false;
  }
  out.port_ = r.port;
  out.host_type_ = r.host.type;
  out.special_ = r.special;
  out.opaque_path_ = r.opaque_path;
  return true;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base, ParseError* error) {
  ParseError local = ParseError::kNone;
  // With a null error pointer the error goes to a local variable instead.
  ParseError& err = error != nullptr ? *error : local;
  err = ParseError::kNone;
  std::string storage;
  // storage is declared before the builder, so the view that prepare_input returns stays valid
  // through run() and build().
  UrlBuilder builder(prepare_input(input, storage), base);
  if (!builder.run(err)) return std::nullopt;
  Url url;
  if (!builder.build(url, err)) return std::nullopt;
  return url;
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base, ParseError* error) {
  // The base is parsed first, and any error it has is reported through the same pointer.
  const auto base_url = parse(base, nullptr, error);
  if (!base_url) return std::nullopt;
  return parse(input, &*base_url, error);
}

std::string_view Url::port() const noexcept {
  if (port_ < 0) return {};
  // Skips the ':' after the hostname; the port text runs to host_end_.
  return slice(hostname_end_ + 1, host_end_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_begin_ == kNpos) return std::nullopt;
  // The query ends before the '#' of a fragment, or at the end of href_.
  const auto end = fragment_begin_ == kNpos ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_ - 1;
  return slice(query_begin_, end);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_begin_ == kNpos) return std::nullopt;
  return slice(fragment_begin_, static_cast<std::uint32_t>(href_.size()));
}

std::string_view Url::search() const noexcept {
  const auto q = query();
  // A bare "?" with an empty query gives "", just as no query does.
  if (!q || q->empty()) return {};
  return slice(query_begin_ - 1, query_begin_ + static_cast<std::uint32_t>(q->size()));
}

std::string_view Url::hash() const noexcept {
  const auto f = fragment();
  if (!f || f->empty()) return {};
  // Like search(): an empty or absent fragment gives "", and otherwise the '#' is included.
  return slice(fragment_begin_ - 1, static_cast<std::uint32_t>(href_.size()));
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  // A blob: URL wraps another URL in its path. Only an http or https inner URL gives an origin,
  // and it is that URL's origin.
  if (s == "blob") {
    // The origin of the URL the blob: URL wraps, when that is http(s).
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // Tuple origin: the scheme, "://" and host(). Every other scheme, file included, has the opaque
  // origin "null".
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out;
    out.reserve(s.size() + 3 + host().size());
    out.append(s);
    out += "://";
    out.append(host());
    return out;
  }
  return "null";
}

}  // namespace quorlin::url
