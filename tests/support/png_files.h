// PNG files made for tests: any colour type and bit depth, stored plain or
// Adam7-interlaced, with chunks of the test's choosing before the image
// data, and the pieces to make broken ones (a chunk of any claimed length).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::test_support::png_files {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::uint32_t crc(const std::string& typed) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
}

// A chunk of `type` carrying `data`, its length and CRC as they should be.
inline std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
}

inline const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Colour types.
enum Colour : int { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

inline int channels(int colour) {
  switch (colour) {
    case kRgb: return 3;
    case kGreyAlpha: return 2;
    case kRgba: return 4;
    default: return 1;
  }
}

inline std::string header(std::uint32_t width, std::uint32_t height, int depth, int colour, bool interlaced) {
  return chunk("IHDR", be32(width) + be32(height) + static_cast<char>(depth) + static_cast<char>(colour) +
                           std::string(2, '\0') + static_cast<char>(interlaced ? 1 : 0));
}

struct Picture {
  std::uint32_t width = 1, height = 1;
  int depth = 8;
  int colour = kRgba;
  bool interlaced = false;
  // The sample of channel `c` of pixel (x, y), below 2^depth.
  std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, int c)> sample;
  std::string before_data;  // chunks between the header and the image data (PLTE, tRNS, ...)
};

// The rows of the picture as stored (each with its filter byte, none), pass
// by pass when interlaced.
inline std::string stored_rows(const Picture& p) {
  static constexpr std::uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kDx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint32_t kY0[7] = {0, 0, 4, 0, 2, 0, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::string out;
  const int n = channels(p.colour);
  for (int pass = 0; pass < (p.interlaced ? 7 : 1); ++pass) {
    const std::uint32_t x0 = p.interlaced ? kX0[pass] : 0, dx = p.interlaced ? kDx[pass] : 1;
    const std::uint32_t y0 = p.interlaced ? kY0[pass] : 0, dy = p.interlaced ? kDy[pass] : 1;
    if (x0 >= p.width || y0 >= p.height) continue;
    for (std::uint32_t y = y0; y < p.height; y += dy) {
      out += '\0';
      std::uint32_t bits = 0, held = 0;
      for (std::uint32_t x = x0; x < p.width; x += dx) {
        for (int c = 0; c < n; ++c) {
          const std::uint32_t v = p.sample(x, y, c);
          if (p.depth == 16) {
            out += static_cast<char>(v >> 8);
            out += static_cast<char>(v);
          } else if (p.depth == 8) {
            out += static_cast<char>(v);
          } else {
            bits = (bits << p.depth) | v;
            held += static_cast<std::uint32_t>(p.depth);
            if (held == 8) {
              out += static_cast<char>(bits);
              bits = held = 0;
            }
          }
        }
      }
      if (held != 0) out += static_cast<char>(bits << (8 - held));
    }
  }
  return out;
}

inline std::string deflated(const std::string& data) {
  uLongf size = ::compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// The whole file; `image_data` replaces the compressed rows when given.
inline std::string file(const Picture& p, const std::string* image_data = nullptr) {
  const std::string data = image_data ? *image_data : deflated(stored_rows(p));
  return kSignature + header(p.width, p.height, p.depth, p.colour, p.interlaced) + p.before_data +
         chunk("IDAT", data) + chunk("IEND", "");
}

// A file of 57 bytes: a 1x1 picture's header, then one chunk of `type`
// that claims 0x3fffffff bytes and holds 16.
inline std::string huge_claim(const std::string& type) {
  return kSignature + header(1, 1, 8, kRgba, false) + be32(0x3fffffff) + type +
         std::string("keyword\0abcdefgh", 16);
}

}  // namespace quorlin::test_support::png_files
