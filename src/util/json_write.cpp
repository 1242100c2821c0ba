// JSON text writing.
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace quorlin::json {

namespace {

// How each byte is written inside a string: 0 as it is, 'u' as \u00xx,
// another letter as that short escape.
struct EscapeTable {
  // Zero means the byte is written as it is; this covers 0x7F and all bytes from 0x80. Control
  // bytes get 'u' except those with a short escape, and '"' and '\\' are escaped as themselves.
  char code[256];
  constexpr EscapeTable() : code() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[static_cast<unsigned char>('\b')] = 'b';
    code[static_cast<unsigned char>('\t')] = 't';
    code[static_cast<unsigned char>('\n')] = 'n';
    code[static_cast<unsigned char>('\f')] = 'f';
    code[static_cast<unsigned char>('\r')] = 'r';
    code[static_cast<unsigned char>('"')] = '"';
    code[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

// Shortest decimal digits of a finite, non-zero |d| and the exponent E of
// its first digit (|d| = 0.D * 10^(E+1), i.e. D[0] stands at 10^E).
void shortest_digits(double d, std::string& digits, int& exponent) {
  // to_chars in scientific form without a precision gives the shortest text that reads back to the
  // same double: 1234.5 gives "1.2345e+03", so the digits are "12345" with exponent 3, and 0.001
  // gives "1e-03", so digits "1" with exponent -3.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exponent = 0;
  // The '+' is skipped because from_chars accepts a leading '-' but not '+'.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
}

}  // namespace

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  // NaN and infinities become null; -0.0 becomes "-0.0".
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  std::string digits;
  int e;
  shortest_digits(d, digits, e);
  const int length = static_cast<int>(digits.size());
  const int kk = e + 1;  // position of the decimal point after the first digit
  // kk counts the digits before the point. 1e15 (kk=16) prints as 1000000000000000.0, and 1e16
  // (kk=17) falls to the exponent form "1e16".
  if (kk >= length && kk <= 16) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1234e-2 -> 12.34
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    // 1e-5 has kk=-4, which gives 0.00001; 1e-6 has kk=-5 and takes the exponent form 1e-6.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e30, 1.234e33, 1.5e-7
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // The exponent is written without '+' or padding, e.g. 1.5e-7.
    out += std::to_string(kk - 1);
  }
  return out;
}

// Never uses an exponent, e.g. 1e30 is "1" followed by 30 zeros and ".0", and 1e-7 is 0.0000001.
// NaN and infinities are named rather than written as null.
std::string format_double_plain(double d) {
  if (std::isnan(d)) return "NaN";
  std::string out = std::signbit(d) ? "-" : "";
  if (std::isinf(d)) return out + "inf";
  if (d == 0) return out + "0.0";
  std::string digits;
  int e;
  shortest_digits(d, digits, e);
  const int length = static_cast<int>(digits.size());
  const int kk = e + 1;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  }
  return out;
}

std::size_t quoted_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (unsigned char c : s) {
    const char code = kEscape.code[c];
    if (code != 0) n += code == 'u' ? 5 : 1;
  }
  return n;
}

// E.g. bytes 0x01 and 0xFF become [1,255]; reserving byte_list_size first keeps it to a single
// growth.
void append_byte_list(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + byte_list_size(bytes));
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    char digits[4];
    // A byte has at most three decimal digits (255).
    const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned char>(bytes[i]));
    out.append(digits, r.ptr);
  }
  out.push_back(']');
}

std::size_t byte_list_size(std::string_view bytes) {
  // Empty input gives "[]" (2); n bytes give two brackets and n-1 commas (n+1) plus their digits,
  // so [1,255] has 1+2 + 1+3 = 7.
  std::size_t n = bytes.empty() ? 2 : 1 + bytes.size();  // brackets and commas
  for (unsigned char c : bytes) n += c >= 100 ? 3 : c >= 10 ? 2 : 1;
  return n;
}

// Unescaped runs are copied with one append each. Multi-byte UTF-8 is checked and kept as raw
// bytes, and an invalid sequence (length 0) truncates `out` back to `rollback`, so no partial
// string stays.
bool append_quoted(std::string& out, std::string_view s) {
  const std::size_t rollback = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t len = text::decode_utf8_char(std::string_view(p, static_cast<std::size_t>(end - p)), 0, cp);
      if (len == 0) {
        out.resize(rollback);
        return false;
      }
      p += len;
      continue;
    }
    const char code = kEscape.code[c];
    if (code == 0) {
      ++p;
      continue;
    }
    // Flushes the run before the escaped byte, and the next run starts just after it.
    out.append(run, p);
    out.push_back('\\');
    if (code == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(code);
    }
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(Style style, std::size_t reserve) : style_(style) { out_.reserve(reserve); }

// Pretty style indents two spaces per level.
void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separator and indentation before a value (or a key) in the current
// container.
void Writer::before_value() {
  // A value right after a key follows the colon with no separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    // A second top-level value records the error once; finish then fails.
    if (done_ && error_.empty()) error_ = "more than one JSON value";
    return;
  }
  Level& level = stack_.back();
  // Keys count as entries and their values skip this through after_key_, so commas separate
  // members, not names from values.
  if (level.count++ > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
}

void Writer::open(char bracket, bool is_object) {
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Level{is_object, 0});
}

void Writer::close(char bracket) {
  if (stack_.empty()) {
    if (error_.empty()) error_ = "unbalanced JSON container";
    return;
  }
  // An empty container prints as {} or [] even in Pretty style; otherwise the closing bracket sits
  // on its own line at the parent's depth.
  const bool had_entries = stack_.back().count > 0;
  stack_.pop_back();
  if (style_ == Style::Pretty && had_entries) newline_indent(stack_.size());
  out_.push_back(bracket);
  if (stack_.empty()) done_ = true;
}

Writer& Writer::begin_object() {
  if (failed()) return *this;
  open('{', true);
  return *this;
}
Writer& Writer::end_object() {
  if (failed()) return *this;
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  if (failed()) return *this;
  open('[', false);
  return *this;
}
Writer& Writer::end_array() {
  if (failed()) return *this;
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (failed()) return *this;
  before_value();
  // Any comma or indent already written stays, but the error makes finish fail, so the text is
  // never returned.
  if (!append_quoted(out_, name)) {
    error_ = "string is not valid UTF-8";
    return *this;
  }
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  if (failed()) return *this;
  before_value();
  out_ += "null";
  // Every scalar at top level sets done_, which lets before_value catch a second value and lets
  // finish accept the text.
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::value(bool b) {
  if (failed()) return *this;
  before_value();
  out_ += b ? "true" : "false";
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  if (failed()) return *this;
  before_value();
  if (!append_quoted(out_, s)) {
    error_ = "string is not valid UTF-8";
    return *this;
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::write_signed(std::int64_t i) {
  if (failed()) return *this;
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::write_unsigned(std::uint64_t u) {
  if (failed()) return *this;
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::value(double d) {
  if (failed()) return *this;
  before_value();
  out_ += format_double(d);
  if (stack_.empty()) done_ = true;
  return *this;
}

// Each element goes through the public writers, so failed() stops the walk at the first error,
// such as invalid UTF-8 in a nested string.
void Writer::write_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      null();
      return;
    case T::boolean:
      value(v.get<bool>());
      return;
    case T::number_integer:
      write_signed(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      write_unsigned(v.get<std::uint64_t>());
      return;
    case T::number_float:
      value(v.get<double>());
      return;
    case T::string:
      value(std::string_view(v.get_ref<const std::string&>()));
      return;
    case T::array:
      begin_array();
      for (const auto& element : v) {
        if (failed()) return;
        write_json(element);
      }
      end_array();
      return;
    case T::object:
      // nlohmann::json keeps object members in a std::map: ascending byte
      // order of the names.
      begin_object();
      for (const auto& [name, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (failed()) return;
        key(name);
        write_json(member);
      }
      end_object();
      return;
    case T::binary:
    case T::discarded:
      break;
  }
  // Keeps any earlier error as the one reported.
  if (error_.empty()) error_ = "value is not JSON data";
}

Writer& Writer::json(const nlohmann::json& v) {
  if (failed()) return *this;
  write_json(v);
  return *this;
}

// Consumes the writer. The first error wins; otherwise every container must be closed, no key may
// be left without a value, and at least one value must have been written, so an empty writer also
// fails.
Result<std::string> Writer::finish() && {
  if (!error_.empty()) return fail(std::move(error_));
  if (!stack_.empty() || after_key_ || !done_) return fail(std::string("unfinished JSON value"));
  return std::move(out_);
}

// Fails on strings that are not valid UTF-8; non-finite doubles are written as null by
// format_double.
Result<std::string> dump(const nlohmann::json& value, Writer::Style style) {
  Writer w(style);
  w.json(value);
  return std::move(w).finish();
}

}  // namespace quorlin::json
