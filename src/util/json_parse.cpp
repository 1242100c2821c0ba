// The strict JSON text parser.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/json_internal.h"
#include "util/text.h"

namespace quorlin::json {
namespace detail {

std::string Tree::position_suffix(std::uint32_t offset, bool at_end) const {
  const auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const std::size_t line = static_cast<std::size_t>(it - line_starts.begin()) + 1;
  const std::uint32_t line_start = line == 1 ? 0 : *(it - 1);
  const std::size_t column = offset - line_start + (at_end ? 0 : 1);
  return fmt::format(" at line {} column {}", line, column);
}

// Trees built without text carry no positions, so their messages stay bare.
std::string Tree::located(std::uint32_t offset, std::string_view message) const {
  std::string out(message);
  if (has_positions) out += position_suffix(offset, false);
  return out;
}

}  // namespace detail

namespace {

using detail::Node;
using detail::NodeKind;

// Bytes that end the plain run inside a string: '"', '\\', controls and
// non-ASCII bytes.
struct StringTable {
  // Indexed by the byte as unsigned char; filled at compile time by the constructor below.
  bool special[256];
  constexpr StringTable() : special() {
    for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr StringTable kString;

// True when none of the 8 bytes in `w` is special (see StringTable).
inline bool plain8(std::uint64_t w) noexcept {
  // Each byte of `ones` is 1 and each byte of `highs` is 0x80. Multiplying `ones` by a byte
  // repeats that byte in all eight lanes, so one subtraction tests all eight at once.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t slash = w ^ (ones * '\\');
  // A byte of zero in quote/slash, or a byte below 0x20, or a high bit.
  const std::uint64_t t = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
  // Only a true result matters for correctness: parse_string's byte loop re-checks everything the
  // word test stops at.
  return (t & highs) == 0;
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  // `tree` is filled in place. Offsets are kept relative to `begin_`, which parse_strict limits to
  // fit in 32 bits.
  Parser(std::string_view text, const ParseOptions& options, detail::Tree& tree)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(options.max_depth),
        max_values_(options.max_values), t_(tree) {}

  // On failure returns false with error() set.
  bool parse() {
    // Checked before skip_ws, so a leading byte order mark is refused as such, not as "expected
    // value".
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return fail(p_, "byte order mark is not allowed");
    skip_ws();
    if (p_ == end_) return eof("EOF while parsing a value");
    if (!parse_value(0)) return false;
    skip_ws();
    if (p_ != end_) return fail(p_, "trailing characters");
    return true;
  }

  std::string& error() { return error_; }

 private:
  std::uint32_t offset(const char* at) const noexcept { return static_cast<std::uint32_t>(at - begin_); }

  bool fail(const char* at, std::string_view message) {
    error_ = std::string(message) + t_.position_suffix(offset(at), false);
    return false;
  }
  bool eof(std::string_view message) {
    error_ = std::string(message) + t_.position_suffix(offset(end_), true);
    return false;
  }

  void skip_ws() noexcept {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        t_.line_starts.push_back(offset(p_));
      } else {
        break;
      }
    }
  }

  // Returns an index, not a reference: later pushes may reallocate `nodes`. Zeroing `u` clears the
  // union, so a container's count and end index start at 0 until close() fills them.
  std::uint32_t push(NodeKind kind, const char* at) {
    Node n;
    n.kind = kind;
    n.pos = offset(at);
    n.u = 0;
    t_.nodes.push_back(n);
    return static_cast<std::uint32_t>(t_.nodes.size() - 1);
  }

  // `p_` is at the first byte of a value (not white space, not the end).
  bool parse_value(std::size_t depth) {
    // Counts every value across the whole text, nested ones included. Keys bypass this through
    // parse_string. The check runs before anything is pushed for the value.
    if (++values_ > max_values_) return fail(p_, "document too large");
    switch (*p_) {
      case '{':
        // The outermost container arrives at depth 1. Against the default limit of 128, a
        // container at depth 128 is refused, so 127 levels pass.
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return parse_string();
      case 't':
        return literal("true", NodeKind::True);
      case 'f':
        return literal("false", NodeKind::False);
      case 'n':
        return literal("null", NodeKind::Null);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number();
        return fail(p_, "expected value");
    }
  }

  bool literal(std::string_view word, NodeKind kind) {
    const char* at = p_;
    for (char c : word) {
      if (p_ == end_) return eof("EOF while parsing a value");
      if (*p_ != c) return fail(p_, "invalid literal");
      ++p_;
    }
    // The node is pushed only after the whole word matches; its position is the word's first byte.
    push(kind, at);
    return true;
  }

  bool parse_array(std::size_t depth) {
    if (depth >= max_depth_) return fail(p_, "recursion limit exceeded");
    const std::uint32_t index = push(NodeKind::Array, p_);
    ++p_;
    std::uint32_t count = 0;
    skip_ws();
    if (p_ == end_) return eof("EOF while parsing a list");
    if (*p_ != ']') {
      for (;;) {
        if (!parse_value(depth)) return false;
        ++count;
        skip_ws();
        if (p_ == end_) return eof("EOF while parsing a list");
        if (*p_ == ']') break;
        if (*p_ != ',') return fail(p_, "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return eof("EOF while parsing a list");
        // "[1,]" is refused here at the bracket rather than read as an empty element.
        if (*p_ == ']') return fail(p_, "trailing comma");
      }
    }
    return close(index, count);
  }

  bool parse_object(std::size_t depth) {
    if (depth >= max_depth_) return fail(p_, "recursion limit exceeded");
    const std::uint32_t index = push(NodeKind::Object, p_);
    ++p_;
    std::uint32_t count = 0;
    skip_ws();
    if (p_ == end_) return eof("EOF while parsing an object");
    if (*p_ != '}') {
      for (;;) {
        // The key goes through parse_string directly, so it becomes the String node before its
        // value and is not counted against max_values.
        if (*p_ != '"') return fail(p_, "key must be a string");
        if (!parse_string()) return false;
        skip_ws();
        if (p_ == end_) return eof("EOF while parsing an object");
        if (*p_ != ':') return fail(p_, "expected `:`");
        ++p_;
        skip_ws();
        if (p_ == end_) return eof("EOF while parsing a value");
        if (!parse_value(depth)) return false;
        ++count;
        skip_ws();
        if (p_ == end_) return eof("EOF while parsing an object");
        if (*p_ == '}') break;
        if (*p_ != ',') return fail(p_, "expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) return eof("EOF while parsing an object");
        if (*p_ == '}') return fail(p_, "trailing comma");
      }
    }
    return close(index, count);
  }

  // `p_` is at the closing bracket.
  bool close(std::uint32_t index, std::uint32_t count) {
    // The End node's position is the closing bracket, which located_end reports. `b` becomes the
    // index after End, letting Tree::next skip the whole subtree in one step.
    push(NodeKind::End, p_);
    ++p_;
    Node& n = t_.nodes[index];
    n.p.a = count;
    n.p.b = static_cast<std::uint32_t>(t_.nodes.size());
    return true;
  }

  // `p_` is at the opening quote.
  bool parse_string() {
    // Contents are appended to the shared `strings` buffer. The node records an offset, not a
    // pointer, because that buffer can grow.
    const std::uint32_t index = push(NodeKind::String, p_);
    std::string& out = t_.strings;
    const std::size_t start = out.size();
    ++p_;
    // `run` marks the start of bytes copied unchanged. It is flushed at each escape and at the
    // closing quote.
    const char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (!plain8(w)) break;
        p_ += 8;
      }
      while (p_ != end_ && !kString.special[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        break;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape()) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      char32_t cp;
      // Non-ASCII bytes are only validated here and stay part of the current run. They are copied
      // out as they stand when the run is flushed.
      const std::size_t len = text::decode_utf8_char(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, cp);
      if (len == 0) return fail(p_, "invalid UTF-8 in string");
      p_ += len;
    }
    Node& n = t_.nodes[index];
    n.p.a = static_cast<std::uint32_t>(start);
    n.p.b = static_cast<std::uint32_t>(out.size() - start);
    return true;
  }

  // Four hex digits after "\u"; `p_` is at the first digit.
  bool hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return eof("EOF while parsing a string");
      const int h = hex_value(*p_);
      if (h < 0) return fail(p_, "invalid \\u escape");
      // Accumulates most significant digit first, e.g. "00e9" gives 0xE9. Upper- and lower-case
      // digits are both accepted.
      value = (value << 4) | static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // `p_` is at the backslash.
  bool escape() {
    const char* at = p_;
    ++p_;
    if (p_ == end_) return eof("EOF while parsing a string");
    std::string& out = t_.strings;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // Located at the letter after the backslash, e.g. "\x" fails at the `x`.
        return fail(p_ - 1, "invalid escape");
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    // Surrogate errors are located at the backslash of the first escape, not at the faulty digits.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed at once by "\u" and a low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(at, "lone surrogate in hex escape");
      p_ += 2;
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // `p_` is at '-' or a digit.
  bool parse_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return eof("EOF while parsing a value");
    }
    const char* int_start = p_;
    std::uint64_t acc = 0;
    bool overflow = false;
    // A leading zero may not be followed by more digits, so "01" fails at the `1`.
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail(p_, "invalid number");
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // On overflow the remaining digits are still consumed. The number then goes the float
        // path, e.g. 18446744073709551616 becomes a double.
        if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          acc = acc * 10 + d;
        }
        ++p_;
      }
    } else {
      return fail(p_, "invalid number");
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail(p_, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    const char* mantissa_end = p_;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail(p_, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }

    if (!is_float && !overflow) {
      if (!negative) {
        push(NodeKind::Unsigned, start);
        t_.nodes.back().u = acc;
        return true;
      }
      // "-0" is not a negative integer: it is kept as the float -0.0.
      if (acc != 0 && acc <= (std::uint64_t{1} << 63)) {
        push(NodeKind::Signed, start);
        t_.nodes.back().i = static_cast<std::int64_t>(~acc + 1);
        return true;
      }
    }

    // A float, or an integer beyond 64 bits.
    double d = 0;
    // Parses the whole literal, sign included, from `start`. The grammar was already checked
    // above, so from_chars sees only well-formed numbers.
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(d))) {
      // Out of range is reported for both overflow and underflow, so the decimal magnitude decides
      // which: "1e400" fails, while "1e-400" becomes 0.0, keeping the sign for "-1e-400".
      if (magnitude_exponent(int_start, int_end, mantissa_end) > 0) return fail(start, "number out of range");
      d = negative ? -0.0 : 0.0;  // too small: underflows to zero
    } else if (ec != std::errc() || ptr != p_) {
      return fail(start, "invalid number");
    }
    push(NodeKind::Float, start);
    t_.nodes.back().d = d;
    return true;
  }

  // Decimal exponent of the first significant digit of a number whose
  // integer digits are [int_start, int_end), whose fraction (with its '.')
  // runs to mantissa_end and whose exponent part runs from there to p_.
  // Only its sign matters (tells overflow from underflow); a zero number
  // counts as underflow.
  long long magnitude_exponent(const char* int_start, const char* int_end, const char* mantissa_end) const {
    long long exponent = 0;
    const char* e = mantissa_end;
    if (e != p_) {
      ++e;  // 'e' or 'E'
      const bool neg = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      // Clamped so an exponent with very many digits cannot overflow; only the sign of the result
      // is used.
      for (; e != p_; ++e) exponent = std::min(exponent * 10 + (*e - '0'), 1'000'000'000'000LL);
      if (neg) exponent = -exponent;
    }
    const char* first = int_start;
    while (first != int_end && *first == '0') ++first;
    // Example: "123.4e2" gives 3 - 1 + 2 = 4, since 12340 has its first digit at 10^4.
    if (first != int_end) return (int_end - first - 1) + exponent;
    // No significant integer digit: count the fraction's leading zeros.
    long long zeros = 0;
    const char* f = int_end + (int_end != mantissa_end ? 1 : 0);
    for (; f != mantissa_end && *f == '0'; ++f) ++zeros;
    if (f == mantissa_end) return std::numeric_limits<long long>::min();  // the number is zero
    // Example: "0.00012e3" has three leading fraction zeros, giving 3 - 3 - 1 = -1, since the
    // value is 0.12.
    return exponent - zeros - 1;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  const std::size_t max_values_;
  // Shared by all nesting levels, so max_values bounds the whole document, not one container.
  std::size_t values_ = 0;
  detail::Tree& t_;
  std::string error_;
};

}  // namespace

Result<Document> parse_strict(std::string_view text, const ParseOptions& options) {
  auto tree = std::make_unique<detail::Tree>();
  tree->has_positions = true;
  // Node positions and string offsets are 32-bit. Larger texts are refused before any parsing,
  // with a fixed position.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("document too large at line 1 column 1");
  tree->nodes.reserve(text.size() / 16 + 4);
  // Decoded string contents are never longer than their source text, so this one reservation
  // covers every string and key.
  tree->strings.reserve(text.size());
  Parser parser(text, options, *tree);
  // On failure the partly built tree is discarded with `tree`; only the message is returned.
  if (!parser.parse()) return fail(std::move(parser.error()));
  return Document(std::move(tree));
}

}  // namespace quorlin::json
