// PNGs for tests and benchmarks: black RGBA pixels, small on disk and large
// once decoded (what a test's page holds of the pages' memory with
// `plugin:image|from_path`), or pixels of noise, as large on disk as once
// decoded and as long as a photo's when written as numbers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "noise.h"

namespace quorlin::test_support {

// Writes a PNG of `width` x `height` RGBA pixels, row `y` of them set by
// `row(y, pixels)` (width x 4 bytes, zero when left); false when it cannot
// be made.
template <class Row>
inline bool write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, Row row) {
  std::ofstream out(path, std::ios::binary);
  auto be32 = [&](std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.write(b, 4);
  };
  auto chunk = [&](const char* type, const std::string& data) {
    be32(static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out.write(typed.data(), static_cast<std::streamsize>(typed.size()));
    be32(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  };
  out.write("\x89PNG\r\n\x1a\n", 8);
  std::string header(13, '\0');
  for (std::size_t i = 0; i < 4; ++i) {
    header[i] = static_cast<char>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  header[8] = 8;  // bits a channel
  header[9] = 6;  // RGBA
  chunk("IHDR", header);
  // Each row: its filter byte (none) and its pixels.
  std::string line(1 + std::size_t{width} * 4, '\0');
  z_stream z{};
  if (::deflateInit(&z, Z_BEST_SPEED) != Z_OK) return false;
  std::string idat, buffer(1 << 16, '\0');
  for (std::uint32_t y = 0; y <= height; ++y) {
    if (y < height) {
      row(y, line.data() + 1);
      z.next_in = reinterpret_cast<Bytef*>(line.data());
      z.avail_in = static_cast<uInt>(line.size());
    }
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = ::deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
      idat.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (y == height && rc != Z_STREAM_END));
  }
  ::deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");
  return static_cast<bool>(out);
}

// A PNG of `width` x `height` black pixels (width x height x 4 bytes once
// decoded).
inline bool write_black_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  return write_png(path, width, height, [](std::uint32_t, char*) {});
}

// A PNG whose pixels, row by row, are noise(width x height x 4): the bytes
// its decoding gives.
inline bool write_noise_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 4;
  const std::string pixels = noise(stride * height);
  return write_png(path, width, height,
                   [&](std::uint32_t y, char* row) { std::memcpy(row, pixels.data() + stride * y, stride); });
}

}  // namespace quorlin::test_support
