#include "util/json_peek.h"

#include "util/json.h"

#include <cstring>

namespace quorlin::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// `at` on the opening quote; leaves it past the closing one. The next quote
// is found first, then the escapes before it (memchr: a string of many MiB,
// a call's base64 bytes, is gone through at memory speed); the quote is
// looked for again only when an escape took it, so each byte is looked at
// a bounded number of times however many escapes the string holds.
bool skip_string(std::string_view text, std::size_t& at) {
  ++at;
  std::size_t end = 0;  // the next quote at or after `at`, once found
  bool found = false;
  for (;;) {
    if (at >= text.size()) return false;
    if (!found || end < at) {
      const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
      if (quote == nullptr) return false;
      end = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
      found = true;
    }
    const void* escape = std::memchr(text.data() + at, '\\', end - at);
    if (escape == nullptr) {
      at = end + 1;
      return true;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(escape) - text.data()) + 2;
  }
}

// `at` on a value's first character; leaves it past the value.
bool skip_value(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return false;
  const char first = text[at];
  if (first == '"') return skip_string(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (;;) {
      at = text.find_first_of("\"{}[]", at);
      if (at == std::string_view::npos) return false;
      const char c = text[at];
      if (c == '"') {
        if (!skip_string(text, at)) return false;
        continue;
      }
      ++at;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return true;
      }
    }
  }
  // A number, true, false or null: up to what ends it.
  const std::size_t start = at;
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at > start;
}

}  // namespace

std::optional<std::string_view> plain_string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  return value;
}

std::optional<std::string> string_value(std::string_view value) {
  // Without escapes or quotes inside, the content is the string (what the
  // strict reader refuses in it, it refuses in the whole text anyway).
  if (auto plain = plain_string(value); plain && plain->find('"') == std::string_view::npos) {
    return std::string(*plain);
  }
  Result<Document> doc = parse_strict(value, ParseOptions{1});
  if (!doc || doc->root().kind() != Kind::String) return std::nullopt;
  return std::string(doc->root().as_string());
}

namespace detail {

bool each_member(std::string_view text, void (*found)(void*, std::string_view, std::string_view), void* context) {
  std::size_t at = 0;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '{') return false;
  ++at;
  skip_space(text, at);
  if (at < text.size() && text[at] == '}') return true;
  for (;;) {
    skip_space(text, at);
    if (at >= text.size() || text[at] != '"') return false;
    const std::size_t name_start = at;
    if (!skip_string(text, at)) return false;
    const std::string_view name = text.substr(name_start + 1, at - name_start - 2);
    skip_space(text, at);
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    skip_space(text, at);
    const std::size_t value_start = at;
    if (!skip_value(text, at)) return false;
    found(context, name, text.substr(value_start, at - value_start));
    skip_space(text, at);
    if (at >= text.size()) return false;
    if (text[at] == '}') return true;
    if (text[at] != ',') return false;
    ++at;
  }
}

}  // namespace detail
}  // namespace quorlin::json
