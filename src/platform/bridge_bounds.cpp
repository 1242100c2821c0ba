#include "platform/bridge_bounds.h"

#include <fmt/format.h>

namespace quorlin::platform {

namespace {

// Counts UTF-16 units as UTF-8 bytes: below U+0080 one, below U+0800 two,
// a surrogate pair four, anything else (a lone surrogate included) three.
constexpr std::string_view kUtf8Prefix = R"JS((function (s, limit) {
  var n = s.length, size = 0, i = 0;
  while (i < n) {
    var c = s.charCodeAt(i), width = 3, units = 1;
    if (c < 0x80) width = 1;
    else if (c < 0x800) width = 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      width = 4;
      units = 2;
    }
    if (size + width > limit) break;
    size += width;
    i += units;
  }
  return i;
}))JS";

}  // namespace

std::string echo(std::string_view text) {
  if (text.size() <= kEchoBytes) return std::string(text);
  std::size_t end = kEchoBytes;
  // Back over continuation bytes to the start of the character cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string args_too_large(std::string_view command, std::size_t bound) {
  return fmt::format("the arguments of {} are larger than {} bytes", command, bound);
}

std::string byte_body_too_large(std::string_view command) {
  return fmt::format("the byte body of {} is larger than {} bytes", command, kByteBodyMaxBytes);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", echo(name)); }

std::string command_not_allowed(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", echo(name));
}

std::string_view utf8_prefix_function() { return kUtf8Prefix; }

std::string bounds_script() {
  return fmt::format(
      "var utf8Prefix = {0};\n"
      "var bounds = {{command: {1}, args: {2}, messageArgs: {3}, bytes: {4}, base64: {5}, echo: {6}}};\n"
      // A length past the limit is past it in bytes too: nothing to count.
      "function fitsUtf8(s, limit) {{ return s.length <= limit && utf8Prefix(s, limit) === s.length; }}\n"
      "function echo(s) {{\n"
      "  var end = utf8Prefix(s, bounds.echo);\n"
      "  return end === s.length ? s : s.slice(0, end) + \"\\u2026\";\n"
      "}}\n",
      kUtf8Prefix, kCommandMaxBytes, kArgsMaxBytes, kMessageArgsMaxBytes, kByteBodyMaxBytes, kBase64MaxChars,
      kEchoBytes);
}

}  // namespace quorlin::platform
