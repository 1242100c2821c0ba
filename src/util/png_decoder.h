// A PNG decoder for pictures from outside: RGBA pixels at 8 bits a sample,
// the same pixels however the file stores them, its own memory bounded and
// told before it is taken.
//
// The pixels answered are the file's samples: palette entries, grey and
// colour samples and alpha (tRNS included) as stored, samples of fewer than
// 8 bits and of 16 bits scaled to 8 (16 bits rounded to the nearest level),
// grey given as R = G = B and alpha 255 where the file has none. No colour
// information (gAMA, sRGB, iCCP, cHRM, sBIT) changes a sample: every
// ancillary chunk is skipped unread. An Adam7-interlaced file gives the
// pixels of its plain twin.
//
// What the decoder holds of its own (its state, libpng's and zlib's, the
// rows it works on) is told (Room) before it is taken, each block at what
// the allocator holds for it, whatever zlib and libpng ask for; past a
// ceiling far above what any of their releases takes, working_bytes(width),
// an allocation fails the decoding. A chunk
// that claims more bytes than the file holds is refused when its header is
// read, before anything of it is read; once the last row is decoded, what
// follows in the image data is read no further than kTrailingBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorlin::png {

// The largest picture decoded: pixels a side, and bytes of RGBA pixels.
inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::size_t kMaxPixelBytes = std::size_t{64} << 20;
// What the image data may hold past its last row that is still read.
inline constexpr std::size_t kTrailingBytes = std::size_t{64} << 10;

// The most the decoder may hold of its own while it decodes rows of `width`
// pixels (0 before it has read the header): 256 KiB and 48 bytes a pixel of
// the width, 1 MiB at the widest. It takes what it needs, told as it is
// taken: a few KiB before the header, some 45 KiB and 17 bytes a pixel of
// the width to decode rows.
std::size_t working_bytes(std::uint32_t width);

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4 bytes, top row first
};

// Reads at most `size` bytes of the file into `into`: how many were read
// (0 at its end), or -1 when it cannot be read. Never throws.
using Read = std::function<std::ptrdiff_t(std::uint8_t* into, std::size_t size)>;

// Told before the decoder takes memory, with how many more bytes it is
// about to hold: its state when it is made, the pixels once the header is
// read, and its own blocks as libpng and zlib ask for them (only what goes
// past the most it held before). It may throw, and nothing more is then
// made: the throw leaves the constructor, read_header or read_pixels.
using Room = std::function<void(std::size_t bytes)>;

class Decoder {
 public:
  // A picture held in `bytes`, which outlive the decoder.
  explicit Decoder(std::string_view bytes, Room room = {});
  // A picture of a file of `size` bytes, read through `read` as it is decoded.
  Decoder(Read read, std::uint64_t size, Room room = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the signature and the chunks before the image data. Fails with
  // "the picture is empty", "the picture's file ends before its image data
  // is complete", "the picture's {type} chunk claims {n} bytes, more than
  // its file holds", "the image is too large: {W}x{H} pixels (at most 16384
  // a side and 64 MiB of pixels)" or the reading's own text.
  Status read_header();
  std::uint32_t width() const;
  std::uint32_t height() const;
  // Decodes the pixels (after read_header), failing with the same texts.
  Result<Picture> read_pixels();
  // The most the decoder held of its own at once, and its ceiling.
  std::size_t peak_bytes() const;
  std::size_t allowed_bytes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// read_header and read_pixels together.
Result<Picture> decode(std::string_view bytes, Room room = {});
Result<Picture> decode(Read read, std::uint64_t size, Room room = {});

}  // namespace quorlin::png
