#include "util/png_decoder.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace quorlin::png {

namespace {

// Where a file read as it is decoded is read into.
constexpr std::size_t kStreamBuffer = 4 << 10;
// How much image data libpng reads at once (its buffer for it).
constexpr std::size_t kImageDataRead = 1 << 10;
// What the decoder keeps before each block it hands out (its size).
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

// The ceiling of what the decoder holds of its own: 256 KiB for its state,
// libpng's and zlib's (inflate's state and window take some 40 KiB), and
// 48 bytes a pixel of the width for the rows libpng works on (two rows of up
// to 8 bytes a pixel, three times over). It is no estimate of one release:
// what is held is told as it is taken, and the ceiling only stops a library
// that would take far more than any release does.
constexpr std::size_t kCeilingFixed = 256 << 10;
constexpr std::size_t kCeilingPerPixel = 48;

// What the allocator holds for a block of `n` bytes: the block with a word
// of its own, rounded to 16 bytes (32 at least), or whole pages for one it
// maps alone (128 KiB and more), with a page's slack.
constexpr std::size_t kPage = 4 << 10;
constexpr std::size_t kMappedBlock = 128 << 10;
std::size_t allocator_bytes(std::size_t n) {
  if (n >= kMappedBlock) return (n + 2 * kPage - 1) / kPage * kPage;
  return std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) / 16 * 16);
}

constexpr std::uint32_t chunk_name(const char (&n)[5]) {
  return std::uint32_t{static_cast<unsigned char>(n[0])} << 24 | std::uint32_t{static_cast<unsigned char>(n[1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(n[2])} << 8 | std::uint32_t{static_cast<unsigned char>(n[3])};
}
constexpr std::uint32_t kIHDR = chunk_name("IHDR");

std::uint32_t be32(const png_byte* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

constexpr const char* kEmpty = "the picture is empty";
constexpr const char* kCut = "the picture's file ends before its image data is complete";
constexpr const char* kOutOfRoom = "decoding the picture needs more memory than a picture of its size may take";

}  // namespace

std::size_t working_bytes(std::uint32_t width) { return kCeilingFixed + kCeilingPerPixel * std::size_t{width}; }

// Everything a decoding holds. libpng's callbacks reach it through the
// pointers it was given; an error leaves libpng through longjmp back to
// run(), so nothing between holds anything that must be destroyed.
struct Decoder::State {
  // Where the bytes come from: `bytes`, or `read` through `buffer`.
  std::string_view bytes;
  Read read;
  bool stream = false;
  std::uint64_t size = 0;      // of the whole file
  std::uint64_t position = 0;  // bytes handed to libpng so far
  png_byte* buffer = nullptr;
  std::size_t buffered = 0, taken = 0;
  bool read_failed = false;

  Room room;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // What the decoder holds of its own (this state, the buffer a file is
  // read into and every block of libpng's and zlib's, each at what the
  // allocator holds for it), the most it held, how much `room` was told of
  // and the ceiling.
  std::size_t used = 0, peak = 0, told = 0, allowed = 0;
  bool out_of_room = false;
  // What `room` threw while libpng ran: thrown again once libpng is left.
  std::exception_ptr refused;

  std::uint32_t chunk = 0;  // the chunk being read
  std::uint32_t width = 0, height = 0;
  std::uint64_t rows_total = 0, rows_done = 0;
  bool complete = false;      // every row of the image decoded
  std::size_t trailing = 0;   // bytes read since
  bool stopped_after = false;  // and reading stopped there

  char message[256] = {};
  bool message_set = false;

  // Holds `bytes` more, telling `room` first of what goes past what it was
  // told; false (holding nothing more) past the ceiling. `room` may throw.
  bool hold(std::size_t bytes) {
    if (bytes > allowed - std::min(allowed, used)) {
      out_of_room = true;
      return false;
    }
    if (used + bytes > told) {
      if (room) room(used + bytes - told);
      told = used + bytes;
    }
    used += bytes;
    peak = std::max(peak, used);
    return true;
  }

  // Hands libpng up to `n` bytes; how many.
  std::size_t take(png_byte* out, std::size_t n) {
    if (!stream) {
      const std::size_t left = bytes.size() - static_cast<std::size_t>(position);
      const std::size_t got = std::min(n, left);
      if (got != 0) std::memcpy(out, bytes.data() + position, got);
      position += got;
      return got;
    }
    std::size_t got = 0;
    while (got < n) {
      if (taken == buffered) {
        const std::ptrdiff_t r = read(buffer, kStreamBuffer);
        if (r < 0) read_failed = true;
        if (r <= 0) break;
        buffered = static_cast<std::size_t>(r);
        taken = 0;
      }
      const std::size_t part = std::min(n - got, buffered - taken);
      std::memcpy(out + got, buffer + taken, part);
      taken += part;
      got += part;
    }
    position += got;
    return got;
  }
};

namespace {

using State = Decoder::State;

State& state_of(png_structp png) { return *static_cast<State*>(png_get_io_ptr(png)); }

// Ends the decoding with `text` (and what fills its `%` marks).
template <class... Args>
[[noreturn]] void stop(png_structp png, State& s, const char* text, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    std::snprintf(s.message, sizeof s.message, "%s", text);
  } else {
    std::snprintf(s.message, sizeof s.message, text, args...);
  }
  s.message_set = true;
  png_error(png, s.message);
}

void on_error(png_structp png, png_const_charp message) {
  auto* s = static_cast<State*>(png_get_error_ptr(png));
  if (!s->message_set) {
    if (s->out_of_room) {
      std::snprintf(s->message, sizeof s->message, "%s", kOutOfRoom);
    } else {
      std::snprintf(s->message, sizeof s->message, "%s", message);
    }
    s->message_set = true;
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng's and zlib's blocks (zlib's through libpng's): each is told
// before it is taken, at what the allocator holds for it. Past the ceiling,
// and once `room` has refused, there is none, and libpng fails.
png_voidp allocate(png_structp png, png_alloc_size_t n) {
  auto* s = static_cast<State*>(png_get_mem_ptr(png));
  if (s->refused) return nullptr;
  if (n > s->allowed) {
    s->out_of_room = true;
    return nullptr;
  }
  const std::size_t cost = allocator_bytes(n + kBlockHeader);
  try {
    if (!s->hold(cost)) return nullptr;
  } catch (...) {
    s->refused = std::current_exception();
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(n + kBlockHeader));
  if (block == nullptr) {
    s->used -= cost;
    return nullptr;
  }
  std::memcpy(block, &n, sizeof n);
  return block + kBlockHeader;
}

void release(png_structp png, png_voidp p) {
  if (p == nullptr) return;
  auto* s = static_cast<State*>(png_get_mem_ptr(png));
  unsigned char* block = static_cast<unsigned char*>(p) - kBlockHeader;
  png_alloc_size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  s->used -= allocator_bytes(n + kBlockHeader);
  std::free(block);
}

// libpng's reads: refuses an empty or cut file, a chunk that claims more
// than the file holds and a header naming too large a picture, each in the
// program's words, and stops once the image data goes on too long past its
// last row.
void read_data(png_structp png, png_bytep out, std::size_t n) {
  State& s = state_of(png);
  if (s.complete) {
    s.trailing += n;
    if (s.trailing > kTrailingBytes) {
      s.stopped_after = true;
      stop(png, s, "the image data goes on past its last row");
    }
  }
  const std::size_t got = s.take(out, n);
  if (got < n) {
    if (s.read_failed) stop(png, s, "the picture's file cannot be read");
    stop(png, s, s.position == 0 ? kEmpty : kCut);
  }
  const png_uint_32 where = png_get_io_state(png) & PNG_IO_MASK_LOC;
  if (where == PNG_IO_CHUNK_HDR && n == 8) {
    const std::uint32_t length = be32(out);
    s.chunk = be32(out + 4);
    const std::uint64_t left = s.size > s.position ? s.size - s.position : 0;
    // An ancillary chunk (its type's first letter small) claiming more than
    // the file holds is a lie about its length, refused before anything of
    // it is read; a critical one (the header, palette, image data, end) is
    // read as far as the file goes, which then ends too soon.
    const bool ancillary = (out[4] & 0x20) != 0;
    if (ancillary && length <= PNG_UINT_31_MAX && std::uint64_t{length} + 4 > left) {
      char name[5] = {};
      std::memcpy(name, out + 4, 4);
      const bool letters = std::all_of(name, name + 4, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
      if (!letters) stop(png, s, "a chunk of the picture claims %u bytes, more than its file holds", unsigned{length});
      stop(png, s, "the picture's %s chunk claims %u bytes, more than its file holds", name, unsigned{length});
    }
  } else if (where == PNG_IO_CHUNK_DATA && s.chunk == kIHDR && n == 13) {
    const std::uint32_t width = be32(out), height = be32(out + 4);
    if (width > kMaxSide || height > kMaxSide || std::uint64_t{width} * height * 4 > kMaxPixelBytes) {
      stop(png, s, "the image is too large: %ux%u pixels (at most %u a side and %zu MiB of pixels)",
           static_cast<unsigned>(width), static_cast<unsigned>(height), static_cast<unsigned>(kMaxSide),
           kMaxPixelBytes >> 20);
    }
  }
}

// Counts the rows decoded (libpng calls it once for each row of data, after
// its own transformations): once the last is, the image is complete.
void row_decoded(png_structp png, png_row_infop, png_bytep) {
  State& s = state_of(png);
  if (++s.rows_done == s.rows_total) s.complete = true;
}

// Throws again what `room` threw while libpng ran.
void rethrow_refusal(const State& s) {
  if (s.refused) std::rethrow_exception(s.refused);
}

// Runs `step` with libpng's errors coming back here: false when one did.
// What `room` threw meanwhile is thrown from here, even where libpng went
// on without the block it was refused.
template <class Step>
bool run(State& s, Step step) {
  if (setjmp(png_jmpbuf(s.png)) != 0) {
    rethrow_refusal(s);
    return false;
  }
  step(s);
  rethrow_refusal(s);
  return true;
}

// The state of a decoding, told to `room` before it is made.
std::unique_ptr<State> start(Room room) {
  const std::size_t own = allocator_bytes(sizeof(State));
  if (room) room(own);
  auto s = std::make_unique<State>();
  s->room = std::move(room);
  s->allowed = working_bytes(0);
  s->used = s->peak = s->told = own;
  return s;
}

}  // namespace

Decoder::Decoder(std::string_view bytes, Room room) : state_(start(std::move(room))) {
  state_->bytes = bytes;
  state_->size = bytes.size();
}

Decoder::Decoder(Read read, std::uint64_t size, Room room) : state_(start(std::move(room))) {
  state_->read = std::move(read);
  state_->stream = true;
  state_->size = size;
}

Decoder::~Decoder() {
  State& s = *state_;
  if (s.png != nullptr) png_destroy_read_struct(&s.png, s.info != nullptr ? &s.info : nullptr, nullptr);
  delete[] s.buffer;
}

std::uint32_t Decoder::width() const { return state_->width; }
std::uint32_t Decoder::height() const { return state_->height; }
std::size_t Decoder::peak_bytes() const { return state_->peak; }
std::size_t Decoder::allowed_bytes() const { return state_->allowed; }

Status Decoder::read_header() {
  State& s = *state_;
  if (s.png != nullptr) return fail("the picture's header was read already");
  if (s.stream) {
    if (!s.hold(allocator_bytes(kStreamBuffer))) return fail(kOutOfRoom);
    s.buffer = new png_byte[kStreamBuffer];
  }
  s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, on_error, on_warning, &s, allocate, release);
  rethrow_refusal(s);
  if (s.png == nullptr) return fail(s.out_of_room ? kOutOfRoom : "the picture's decoder cannot start");
  png_set_read_fn(s.png, &s, read_data);
  const bool read = run(s, [](State& s) {
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) png_error(s.png, "no room for the picture's information");
    png_set_user_limits(s.png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(s.png, kImageDataRead);
    png_set_chunk_cache_max(s.png, 16);
    png_set_compression_buffer_size(s.png, kImageDataRead);
    // Every chunk but the header, the palette, its transparency and the
    // image data is skipped unread.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(s.png, s.info);
  });
  if (!read) return fail(std::string(s.message));
  s.width = png_get_image_width(s.png, s.info);
  s.height = png_get_image_height(s.png, s.info);
  return {};
}

Result<Picture> Decoder::read_pixels() {
  State& s = *state_;
  if (s.png == nullptr || s.info == nullptr) return fail("the picture's header was not read");
  // The pixels take their room before they exist; what decoding them holds
  // beside them is told as it is taken, up to the ceiling for the width.
  const std::size_t pixels = std::size_t{s.width} * s.height * 4;
  if (s.room) s.room(pixels);
  s.allowed = working_bytes(s.width);
  Picture picture;
  picture.width = s.width;
  picture.height = s.height;
  picture.rgba.resize(pixels);
  if (png_get_interlace_type(s.png, s.info) == PNG_INTERLACE_ADAM7) {
    for (int pass = 0; pass < 7; ++pass) {
      if (PNG_PASS_COLS(s.width, pass) != 0) s.rows_total += PNG_PASS_ROWS(s.height, pass);
    }
  } else {
    s.rows_total = s.height;
  }
  png_byte* const rows = picture.rgba.data();
  const bool decoded = run(s, [rows](State& s) {
    const int type = png_get_color_type(s.png, s.info);
    // The file's samples as RGBA at 8 bits: nothing else changes them.
    png_set_expand(s.png);
    png_set_scale_16(s.png);
    png_set_gray_to_rgb(s.png);
    if ((type & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(s.png, s.info, PNG_INFO_tRNS) == 0) {
      png_set_add_alpha(s.png, 0xff, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(s.png);
    png_set_read_user_transform_fn(s.png, row_decoded);
    png_read_update_info(s.png, s.info);
    const std::size_t stride = std::size_t{s.width} * 4;
    if (png_get_rowbytes(s.png, s.info) != stride || png_get_bit_depth(s.png, s.info) != 8 ||
        png_get_channels(s.png, s.info) != 4) {
      png_error(s.png, "the picture's pixels cannot be read as RGBA");
    }
    for (int pass = 0; pass < passes; ++pass) {
      for (std::uint32_t y = 0; y < s.height; ++y) png_read_row(s.png, rows + stride * y, nullptr);
    }
  });
  // What follows the last row is not the picture: once that is decoded,
  // reading stops where it has gone on too long.
  if (!decoded && !(s.complete && s.stopped_after)) return fail(std::string(s.message));
  return picture;
}

Result<Picture> decode(std::string_view bytes, Room room) {
  Decoder decoder(bytes, std::move(room));
  if (auto header = decoder.read_header(); !header) return fail(header.error());
  return decoder.read_pixels();
}

Result<Picture> decode(Read read, std::uint64_t size, Room room) {
  Decoder decoder(std::move(read), size, std::move(room));
  if (auto header = decoder.read_header(); !header) return fail(header.error());
  return decoder.read_pixels();
}

}  // namespace quorlin::png
