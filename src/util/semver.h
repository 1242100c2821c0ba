// Semantic versions: major.minor.patch, optional "-" pre-release identifiers
// and optional "+" build metadata, parsed strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // identifiers after "-", may be empty
  std::vector<std::string> build;  // identifiers after "+", may be empty

  // major.minor.patch[-pre][+build]
  std::string text() const;
  // Strict parse: no leading zeros in the three numbers or in numeric
  // pre-release identifiers, identifiers of [0-9A-Za-z-] and never empty.
  static std::optional<Version> parse(std::string_view s);
};

// An identifier made only of the digits 0 to 9.
bool is_numeric(std::string_view id) noexcept;

}  // namespace quorlin::semver
