// The bytes of the drafts the real-window tests' pages write: file `seed` of
// `size` bytes, as their pages make them in JavaScript
// (`((i * 31 + seed * 7) >>> 2) & 255`).
#pragma once

#include <cstddef>
#include <string>

namespace quorlin::testing {

inline std::string draft_bytes(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) >> 2);
  return out;
}

}  // namespace quorlin::testing
