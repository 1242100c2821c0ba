// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: the parts of a target that reads more than one
// text (a seed is written as `printf 'a\0b'`).
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  while (parts.size() < max_parts) parts.emplace_back();
  return parts;
}

// A broken property: says which and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void mismatch(const std::string& what) {
  std::fprintf(stderr, "==MISMATCH== %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorlin::fuzz
