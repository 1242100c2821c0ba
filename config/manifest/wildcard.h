// Whole-text wildcard matching: `*` stands for any run of characters
// (including none); every other character stands for itself.
#pragma once

#include <string_view>

namespace quorlin::manifest {

bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace quorlin::manifest
