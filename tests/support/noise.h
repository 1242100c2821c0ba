// Bytes that no simple fault reproduces, for tests that check content passed
// whole: a shift, a dropped or a repeated byte shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlin::test_support {

// `size` bytes of a fixed xorshift sequence: the same in every run.
inline std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace quorlin::test_support
