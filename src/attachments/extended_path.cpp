// Extended-length paths ("\\?\C:\...") are answered in their ordinary form
// when dropping the prefix cannot change which file they name.
#include <array>
#include <string_view>

#include "attachments/picker.h"
#include "util/text.h"

namespace quorlin::attachments {

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxName = 255;

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// UTF-16 code units of well-formed UTF-8 text.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

bool valid_name(std::string_view name) {
  if (name.empty() || utf16_length(name) > kMaxName) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos) return false;
  }
  return name.back() != ' ' && name.back() != '.';
}

// The part of a file name before its last ".", as a leading "." does not
// start an extension.
std::string_view stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool reserved_device(std::string_view name) {
  std::string_view s = stem(name);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  if (s.size() < 3 || s.size() > 4) return false;
  std::string upper;
  for (char c : s) upper.push_back(ascii_upper(c));
  static constexpr std::array<std::string_view, 4> kPlain = {"AUX", "NUL", "PRN", "CON"};
  for (auto r : kPlain) {
    if (upper == r) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

}  // namespace

std::string simplify_extended_path(const std::string& path) {
  std::string_view p(path);
  // "\\?\" and a drive ("C:"), then nothing or the root.
  if (!p.starts_with("\\\\?\\") || p.size() < 6 || !ascii_letter(p[4]) || p[5] != ':') return path;
  if (p.size() > 6 && p[6] != '\\') return path;
  if (!text::is_valid_utf8(p) || utf16_length(p) > kMaxPath) return path;
  std::string_view rest = p.substr(6);
  while (!rest.empty()) {
    const auto sep = rest.find('\\');
    std::string_view name = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (name.empty()) continue;  // the root, or a doubled separator
    if (name == "." || name == ".." || !valid_name(name) || reserved_device(name)) return path;
  }
  return path.substr(4);
}

}  // namespace quorlin::attachments
