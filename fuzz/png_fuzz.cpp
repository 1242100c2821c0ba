// A PNG from outside: any bytes decode or fail with a message, the same
// whether held whole or read as a file in pieces, and the decoder never
// holds more of its own than it said before taking it.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "util/png_decoder.h"

namespace {

struct Outcome {
  quorlin::Result<quorlin::png::Picture> picture = quorlin::fail("not decoded");
  std::size_t told = 0;
  std::size_t peak = 0;
};

template <class Make>
Outcome decode(Make make) {
  Outcome out;
  auto decoder = make([&](std::size_t bytes) { out.told += bytes; });
  if (auto header = decoder->read_header(); !header) {
    out.picture = quorlin::fail(header.error());
  } else {
    out.picture = decoder->read_pixels();
  }
  out.peak = decoder->peak_bytes();
  if (out.peak > decoder->allowed_bytes()) quorlin::fuzz::mismatch("the decoder held more than it was allowed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  const std::string_view bytes = fuzz::as_text(data, size);
  const Outcome whole =
      decode([&](png::Room room) { return std::make_unique<png::Decoder>(bytes, std::move(room)); });
  // Read in pieces of 1 to 7 bytes, as a file that gives little at a time.
  std::size_t at = 0, step = 0;
  const Outcome read = decode([&](png::Room room) {
    return std::make_unique<png::Decoder>(
        [&](std::uint8_t* into, std::size_t most) -> std::ptrdiff_t {
          const std::size_t n = std::min({most, size - at, step++ % 7 + 1});
          if (n != 0) std::memcpy(into, data + at, n);
          at += n;
          return static_cast<std::ptrdiff_t>(n);
        },
        size, std::move(room));
  });
  if (whole.picture.ok() != read.picture.ok()) fuzz::mismatch("held whole and read as a file decode differently");
  if (!whole.picture) {
    if (whole.picture.error() != read.picture.error()) {
      fuzz::mismatch("held whole and read as a file refuse differently: " + whole.picture.error() + " / " +
                     read.picture.error());
    }
    return 0;
  }
  const png::Picture& p = *whole.picture;
  if (p.rgba.size() != std::size_t{p.width} * p.height * 4) fuzz::mismatch("the pixels are not width x height x 4");
  if (p.rgba != read.picture->rgba) fuzz::mismatch("held whole and read as a file give other pixels");
  if (whole.told < p.rgba.size() + whole.peak) fuzz::mismatch("the decoder took more than it told");
  return 0;
}
