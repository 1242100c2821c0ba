/*
 * Parses and prints semantic versions. parse() splits off build metadata at the first '+', then
 * the pre-release at the first '-' of what remains. It reads the three dot-separated numbers with
 * parse_number and hands each suffix to parse_identifiers; any failure makes the whole parse
 * nullopt. text() rebuilds the string with join, so a version that parses prints back exactly as
 * its input.
 */
#include "util/semver.h"

#include <charconv>

namespace quorlin::semver {

namespace {

// The identifier alphabet [0-9A-Za-z-], tested by ASCII ranges so the locale plays no part.
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Rejects empty text, non-digits and a leading zero ("0" is allowed, "01" is not). from_chars
// reports result_out_of_range for a value above the uint64 maximum, which also becomes nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on '.' and checks each piece: "rc.1" gives {"rc", "1"}, while "", "a..b" or a trailing
// dot give nullopt because a piece is empty. A numeric piece with a leading zero ("01") is refused
// only for pre-release, not for build metadata.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!is_ident_char(c)) return std::nullopt;
    }
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

bool is_numeric(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::optional<Version> Version::parse(std::string_view s) {
  Version v;
  std::string_view core = s;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // '+' is split off first, so a '-' inside build metadata such as "1.0.0+x-y" is not taken for a
  // pre-release. Example: "1.2.3-rc.1+b5" leaves build "b5", then pre "rc.1", then core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    // After the third number core is emptied; it must already hold only that number.
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

}  // namespace quorlin::semver
