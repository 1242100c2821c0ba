// The PNG decoder: the same pixels however a picture is stored, the file's
// samples at every depth, its own memory bounded and told before it is
// taken, and clear refusals of empty, cut and lying files.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/png_files.h"
#include "util/png_decoder.h"

using namespace quorlin;
namespace pf = quorlin::test_support::png_files;

// The decoder's allocator, as libpng is given it, wrapped (the test is
// linked with --wrap=png_create_read_struct_2): while `padding` is set,
// every block libpng and zlib ask for is asked for that many bytes larger,
// as another release's alignment, padding or larger state would.
namespace {
png_malloc_ptr decoder_allocate = nullptr;
std::size_t padding = 0;

png_voidp padded(png_structp png, png_alloc_size_t n) { return decoder_allocate(png, n + padding); }

// Sets `padding` while it lives.
struct Padding {
  explicit Padding(std::size_t bytes) : before(padding) { padding = bytes; }
  ~Padding() { padding = before; }
  std::size_t before;
  Padding(const Padding&) = delete;
  Padding& operator=(const Padding&) = delete;
};
}  // namespace

extern "C" png_structp __real_png_create_read_struct_2(png_const_charp, png_voidp, png_error_ptr, png_error_ptr,
                                                       png_voidp, png_malloc_ptr, png_free_ptr);
extern "C" png_structp __wrap_png_create_read_struct_2(png_const_charp version, png_voidp error_ptr,
                                                       png_error_ptr on_error, png_error_ptr on_warning,
                                                       png_voidp mem_ptr, png_malloc_ptr allocate, png_free_ptr release) {
  decoder_allocate = allocate;
  return __real_png_create_read_struct_2(version, error_ptr, on_error, on_warning, mem_ptr,
                                         padding != 0 ? padded : allocate, release);
}

namespace {

// A decoding through both sources, with what it was told to take.
struct Decoded {
  Result<png::Picture> picture = fail("not decoded");
  std::size_t told = 0;  // bytes the decoder said it would hold
  std::size_t peak = 0;  // the most it held of its own
  std::size_t read = 0;  // bytes of the file it read
  std::size_t allowed = 0;  // the ceiling of what it holds of its own
};

Decoded from_bytes(const std::string& file) {
  Decoded d;
  png::Decoder decoder(file, [&](std::size_t bytes) { d.told += bytes; });
  if (auto header = decoder.read_header(); !header) {
    d.picture = fail(header.error());
  } else {
    d.picture = decoder.read_pixels();
  }
  d.peak = decoder.peak_bytes();
  d.allowed = decoder.allowed_bytes();
  return d;
}

Decoded from_stream(const std::string& file) {
  Decoded d;
  std::size_t at = 0;
  png::Decoder decoder(
      [&](std::uint8_t* into, std::size_t size) -> std::ptrdiff_t {
        const std::size_t n = std::min(size, file.size() - at);
        std::copy_n(file.data() + at, n, into);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      file.size(), [&](std::size_t bytes) { d.told += bytes; });
  if (auto header = decoder.read_header(); !header) {
    d.picture = fail(header.error());
  } else {
    d.picture = decoder.read_pixels();
  }
  d.peak = decoder.peak_bytes();
  d.allowed = decoder.allowed_bytes();
  d.read = at;
  return d;
}

std::string outcome(const Result<png::Picture>& p) {
  return p ? "ok " + std::to_string(p->width) + "x" + std::to_string(p->height) : p.error();
}

// What a sample of `depth` bits is at 8 bits.
int at8(std::uint32_t v, int depth) {
  if (depth == 16) return static_cast<int>((v * 255 + 32767) / 65535);
  return static_cast<int>(v * 255 / ((1u << depth) - 1));
}

// How many of a palette's first entries a picture made below has in tRNS.
std::uint32_t transparent_entries(int depth) { return std::min(5u, (1u << depth) - 1); }

// A picture of noise-like samples, plain or interlaced.
pf::Picture picture(int colour, int depth, bool interlaced, std::uint32_t width = 13, std::uint32_t height = 11) {
  pf::Picture p;
  p.width = width;
  p.height = height;
  p.colour = colour;
  p.depth = depth;
  p.interlaced = interlaced;
  const std::uint32_t most = colour == pf::kPalette ? std::min(7u, (1u << depth) - 1) : (1u << depth) - 1;
  p.sample = [most](std::uint32_t x, std::uint32_t y, int c) {
    return ((x * 7919u + y * 104729u + static_cast<std::uint32_t>(c) * 15485863u) ^ (x * y * 2654435761u)) % (most + 1);
  };
  if (colour == pf::kPalette) {
    // Up to 8 entries, the first ones (up to 5) partly transparent.
    std::string plte, trns;
    for (std::uint32_t i = 0; i <= most; ++i) {
      plte += {static_cast<char>(i * 30), static_cast<char>(255 - i * 20), static_cast<char>(i * i)};
      if (i < transparent_entries(depth)) trns += static_cast<char>(i * 36);
    }
    p.before_data = pf::chunk("PLTE", plte) + pf::chunk("tRNS", trns);
  }
  return p;
}

// The RGBA pixels a picture made by `picture` stands for.
std::vector<int> expected(const pf::Picture& p) {
  std::vector<int> out;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      auto s = [&](int c) { return at8(p.sample(x, y, c), p.depth); };
      switch (p.colour) {
        case pf::kGrey: out.insert(out.end(), {s(0), s(0), s(0), 255}); break;
        case pf::kGreyAlpha: out.insert(out.end(), {s(0), s(0), s(0), s(1)}); break;
        case pf::kRgb: out.insert(out.end(), {s(0), s(1), s(2), 255}); break;
        case pf::kRgba: out.insert(out.end(), {s(0), s(1), s(2), s(3)}); break;
        default: {
          const int i = static_cast<int>(p.sample(x, y, 0));
          const bool transparent = static_cast<std::uint32_t>(i) < transparent_entries(p.depth);
          out.insert(out.end(), {i * 30, 255 - i * 20, i * i, transparent ? i * 36 : 255});
        }
      }
    }
  }
  return out;
}

// The largest difference between the pixels and what they should be.
int distance(const std::vector<std::uint8_t>& rgba, const std::vector<int>& want) {
  if (rgba.size() != want.size()) return 256;
  int most = 0;
  for (std::size_t i = 0; i < rgba.size(); ++i) most = std::max(most, std::abs(rgba[i] - want[i]));
  return most;
}

}  // namespace

// Every colour type at every depth it allows, stored plain and interlaced:
// both answer the same pixels, the file's samples scaled to 8 bits, and the
// decoder held no more than it said before it took it.
TEST(PngDecoder, InterlacedPicturesAnswerThePixelsOfTheirPlainTwinsAtEveryDepth) {
  const std::vector<std::pair<int, std::vector<int>>> kinds = {
      {pf::kGrey, {1, 2, 4, 8, 16}}, {pf::kRgb, {8, 16}}, {pf::kPalette, {1, 2, 4, 8}},
      {pf::kGreyAlpha, {8, 16}},     {pf::kRgba, {8, 16}},
  };
  for (const auto& [colour, depths] : kinds) {
    for (int depth : depths) {
      for (auto [w, h] : {std::pair{13u, 11u}, std::pair{1u, 1u}, std::pair{3u, 9u}, std::pair{64u, 2u}}) {
        SCOPED_TRACE("colour " + std::to_string(colour) + ", " + std::to_string(depth) + " bits, " +
                     std::to_string(w) + "x" + std::to_string(h));
        const pf::Picture plain = picture(colour, depth, false, w, h), twin = picture(colour, depth, true, w, h);
        const Decoded a = from_bytes(pf::file(plain)), b = from_stream(pf::file(twin));
        ASSERT_TRUE(a.picture) << a.picture.error();
        ASSERT_TRUE(b.picture) << b.picture.error();
        EXPECT_EQ(a.picture->rgba, b.picture->rgba);
        EXPECT_EQ(distance(a.picture->rgba, expected(plain)), 0);
        for (const Decoded* d : {&a, &b}) {
          EXPECT_LE(d->peak + d->picture->rgba.size(), d->told);
          EXPECT_LE(d->told, d->picture->rgba.size() + png::working_bytes(w));
        }
      }
    }
  }
}

// The samples answered are the file's, at 8 bits and at 16: a grey ramp
// answers 0, 1, 2, ... whether stored at 8 bits or at 16 (k x 257), and
// colour information (gamma, chromaticities, sRGB) changes none of them.
TEST(PngDecoder, SamplesAreTheFilesAtEveryDepthWhateverColourInformationSays) {
  auto ramp = [](int depth, std::string before) {
    pf::Picture p;
    p.width = 256;
    p.colour = pf::kGrey;
    p.depth = depth;
    p.sample = [depth](std::uint32_t x, std::uint32_t, int) { return depth == 16 ? x * 257 : x; };
    p.before_data = std::move(before);
    return pf::file(p);
  };
  const std::string gamma_1 = pf::chunk("gAMA", pf::be32(100000));
  const std::string colour_info = pf::chunk("gAMA", pf::be32(45455)) + pf::chunk("sRGB", std::string(1, '\0')) +
                                  pf::chunk("cHRM", std::string(32, '\x01'));
  for (const std::string& file : {ramp(8, ""), ramp(16, ""), ramp(8, gamma_1), ramp(16, gamma_1),
                                  ramp(8, colour_info), ramp(16, colour_info)}) {
    const Decoded d = from_bytes(file);
    ASSERT_TRUE(d.picture) << d.picture.error();
    for (int k = 0; k < 256; ++k) {
      EXPECT_EQ(d.picture->rgba[static_cast<std::size_t>(k) * 4], k);
      EXPECT_EQ(d.picture->rgba[static_cast<std::size_t>(k) * 4 + 3], 255);
    }
  }
}

// A chunk claiming a gigabyte in a file of 57 bytes is refused from its
// header, whatever its type, the same by bytes and read as a file, the
// decoder holding a few KiB; the same chunks holding what they claim (and
// more than libpng would have kept) are skipped and the picture decodes.
TEST(PngDecoder, ChunksClaimingMoreThanTheFileHoldsAreRefusedFromTheirHeader) {
  for (const std::string type : {"iTXt", "pCAL", "sCAL", "sPLT", "tEXt", "zTXt"}) {
    const std::string huge = pf::huge_claim(type);
    ASSERT_EQ(huge.size(), 57u);
    const std::string refusal = "the picture's " + type + " chunk claims 1073741823 bytes, more than its file holds";
    for (const Decoded& d : {from_bytes(huge), from_stream(huge)}) {
      EXPECT_EQ(outcome(d.picture), refusal);
      EXPECT_LT(d.peak, std::size_t{8} << 10);
      EXPECT_LT(d.told, std::size_t{16} << 10);
    }
    pf::Picture honest = picture(pf::kRgba, 8, false);
    honest.before_data = pf::chunk(type, "keyword" + std::string(1, '\0') + std::string(200000, 'x'));
    const Decoded d = from_stream(pf::file(honest));
    EXPECT_EQ(outcome(d.picture), "ok 13x11") << type;
    EXPECT_LT(d.peak, png::working_bytes(13));
  }
}

// An empty file, and one cut anywhere, is named so, by bytes and read as a
// file alike.
TEST(PngDecoder, EmptyAndCutFilesAreNamedSo) {
  const std::string whole = pf::file(picture(pf::kRgb, 8, true, 40, 40));
  const std::string cut = "the picture's file ends before its image data is complete";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the picture is empty"},
      {whole.substr(0, 5), cut},                // in the signature
      {whole.substr(0, 20), cut},               // in the header
      {whole.substr(0, 45), cut},               // in the image data's chunk
      {whole.substr(0, whole.size() - 14), cut},  // before its CRC
  };
  for (const auto& [file, text] : cases) {
    EXPECT_EQ(outcome(from_bytes(file).picture), text) << file.size();
    EXPECT_EQ(outcome(from_stream(file).picture), text) << file.size();
  }
  EXPECT_EQ(outcome(from_bytes(whole.substr(0, whole.size() - 12)).picture), "ok 40x40");  // no end chunk
}

// A picture of 16x16 pixels whose image data inflates to 1 GiB (about
// 1 MiB in the file): its pixels are decoded from what its rows need, and
// the rest is read no further than a little past them.
TEST(PngDecoder, ABombStopsAtWhatItsHeaderNeeds) {
  const pf::Picture p = picture(pf::kRgba, 8, false, 16, 16);
  const std::string rows = pf::stored_rows(p);
  // The rows, then a block of 1 MiB of zeros compressed once and repeated
  // (each block starts afresh, byte-aligned), then the stream's end.
  z_stream z{};
  ASSERT_EQ(::deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  auto deflate = [&](const std::string& in, int flush) {
    std::string out(::deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(::deflate(&z, flush), Z_STREAM_ERROR);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string data = deflate(rows, Z_FULL_FLUSH);
  const std::string block = deflate(zeros, Z_FULL_FLUSH);
  std::string end = deflate("", Z_FINISH);
  ::deflateEnd(&z);
  uLong adler = ::adler32(1, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size()));
  const uLong zeros_adler = ::adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  for (int i = 0; i < 1024; ++i) {
    data += block;
    adler = ::adler32_combine(adler, zeros_adler, static_cast<z_off_t>(zeros.size()));
  }
  end.replace(end.size() - 4, 4, pf::be32(static_cast<std::uint32_t>(adler)));
  data += end;
  const std::string bomb = pf::file(p, &data);
  ASSERT_GT(bomb.size(), std::size_t{1} << 20);
  const Decoded d = from_stream(bomb);
  ASSERT_TRUE(d.picture) << d.picture.error();
  EXPECT_EQ(distance(d.picture->rgba, expected(p)), 0);
  EXPECT_LT(d.read, std::size_t{128} << 10) << "read past the picture's rows";
}

// The kinds of pictures: every colour type at every depth it allows.
const std::vector<std::pair<int, std::vector<int>>> kKinds = {
    {pf::kGrey, {1, 2, 4, 8, 16}}, {pf::kRgb, {8, 16}}, {pf::kPalette, {1, 2, 4, 8}},
    {pf::kGreyAlpha, {8, 16}},     {pf::kRgba, {8, 16}},
};

// What zlib and libpng take is theirs to choose: with every block they ask
// for larger by what another release's alignment and padding add (64
// bytes) or by a few KiB, every kind of picture, plain and interlaced,
// still decodes to its pixels, by bytes and read as a file; all the decoder
// held was told before, and it stayed under its ceiling.
TEST(PngDecoder, EveryPictureDecodesWhateverZlibAndLibpngAskFor) {
  for (const std::size_t more : {std::size_t{64}, std::size_t{4} << 10}) {
    const Padding padded_by(more);
    for (const auto& [colour, depths] : kKinds) {
      for (int depth : depths) {
        for (bool interlaced : {false, true}) {
          SCOPED_TRACE("colour " + std::to_string(colour) + ", " + std::to_string(depth) + " bits" +
                       (interlaced ? ", interlaced" : "") + ", blocks " + std::to_string(more) + " bytes larger");
          const pf::Picture p = picture(colour, depth, interlaced, 13, 11);
          const std::string file = pf::file(p);
          std::size_t usual = 0;
          {
            const Padding unpadded(0);
            usual = from_bytes(file).peak;
          }
          for (const Decoded& d : {from_bytes(file), from_stream(file)}) {
            ASSERT_TRUE(d.picture) << d.picture.error();
            EXPECT_EQ(distance(d.picture->rgba, expected(p)), 0);
            EXPECT_GE(d.told, d.picture->rgba.size() + d.peak);
            EXPECT_LE(d.peak, d.allowed);
            EXPECT_GE(d.peak, usual + 4 * more) << "the blocks were not larger";
          }
        }
      }
    }
  }
}

// A library that would take far more than any release does, past the
// ceiling, fails the decoding in the program's words, holding no more than
// the ceiling and told of all it held; the ceiling does not rise with
// anything the file says before its header.
TEST(PngDecoder, WhatZlibOrLibpngWouldTakePastTheCeilingFailsTheDecoding) {
  const std::string text = "decoding the picture needs more memory than a picture of its size may take";
  const std::string file = pf::file(picture(pf::kPalette, 8, true, 64, 64));
  for (const std::size_t more : {std::size_t{64} << 10, png::working_bytes(64)}) {
    SCOPED_TRACE("blocks " + std::to_string(more) + " bytes larger");
    const Padding padded_by(more);
    for (const Decoded& d : {from_bytes(file), from_stream(file)}) {
      EXPECT_EQ(outcome(d.picture), text);
      EXPECT_LE(d.peak, d.allowed);
      EXPECT_LE(d.allowed, png::working_bytes(64));
      EXPECT_GE(d.told, d.peak);
    }
  }
}

namespace {

// Thrown by a room that has none left.
struct NoRoom : std::runtime_error {
  NoRoom() : std::runtime_error("no room") {}
};

}  // namespace

// The room may refuse at any of the times it is told, from within libpng
// and zlib as well: the refusal leaves the decoding as it was thrown,
// nothing of it leaking, by bytes and read as a file; told every time, the
// picture decodes.
TEST(PngDecoder, ARoomRefusedAnyTimeItIsToldEndsTheDecodingWithTheRefusal) {
  const pf::Picture p = picture(pf::kPalette, 4, true, 40, 7);
  const std::string file = pf::file(p);
  for (bool stream : {false, true}) {
    std::size_t times = 0;  // the room was told in the last decoding
    auto decoding = [&](std::size_t refused_at) {
      std::size_t at = 0;
      times = 0;
      png::Room room = [&](std::size_t) {
        if (times++ == refused_at) throw NoRoom();
      };
      Result<png::Picture> got = fail("not decoded");
      if (stream) {
        got = png::decode(
            [&](std::uint8_t* into, std::size_t size) -> std::ptrdiff_t {
              const std::size_t n = std::min(size, file.size() - at);
              std::copy_n(file.data() + at, n, into);
              at += n;
              return static_cast<std::ptrdiff_t>(n);
            },
            file.size(), room);
      } else {
        got = png::decode(file, room);
      }
      return got;
    };
    const Result<png::Picture> whole = decoding(SIZE_MAX);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(distance(whole->rgba, expected(p)), 0);
    const std::size_t honest = times;
    EXPECT_GE(honest, 5u) << "the room was told too seldom to be refused within libpng";
    for (std::size_t k = 0; k < honest; ++k) {
      SCOPED_TRACE((stream ? "read as a file, refused at telling " : "by bytes, refused at telling ") +
                   std::to_string(k));
      EXPECT_THROW((void)decoding(k), NoRoom);
      EXPECT_EQ(times, k + 1) << "told again after a refusal";
    }
  }
}
