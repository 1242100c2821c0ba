// "image" and "resources": RGBA images held by id, and closing any held object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/context.h"
#include "lib/facilities/all.h"
#include "lib/facilities/scoped_files.h"
#include "manifest/scopes.h"
#include "platform/memory_budget.h"
#include "util/png_decoder.h"

namespace quorlin::shell::facilities {

namespace {

// A PNG file read from disk is at most this large: as much as its pixels
// may take uncompressed.
constexpr std::size_t kMaxImageFileBytes = png::kMaxPixelBytes;

std::string owner(const Args& a) { return a.call().webview().window_label; }

// Files an image with the lease that holds its pixels' memory.
OrderedJson add_image(const platform::AppHandle& app, const Args& a, Result<RgbaImage> image,
                      platform::MemoryBudget::Lease held) {
  if (!image) refuse(fmt::format("failed to decode the image: {}", image.error()));
  return OrderedJson(resources(app)->add(a, std::make_shared<RgbaImage>(std::move(image.value())),
                                         ResourceTable::Kind::kDocument, std::move(held)));
}

// Decodes a PNG (`decode`, given what takes the decoder's room) and files
// it: the decoder's own memory, and then the pixels' with what decoding
// them takes (from the header), are taken from the pages' budget before
// they exist, waiting at most `wait` for it (on a lane); once decoded, the
// image holds its pixels' room alone.
template <class Decode>
OrderedJson add_png(const platform::AppHandle& app, const Args& a, std::chrono::milliseconds wait, Decode decode) {
  platform::MemoryBudget::Lease held = platform::page_memory().empty();
  Result<png::Picture> picture = decode([&](std::size_t bytes) { hold_memory(held, bytes, a.call(), wait); });
  if (!picture) return add_image(app, a, fail(picture.error()), std::move(held));
  held.shrink_to(picture->rgba.size());
  return add_image(app, a, RgbaImage{picture->width, picture->height, std::move(picture->rgba)}, std::move(held));
}

// A file read at most `left` bytes of: what lies beyond reads as its end,
// and is noted (`over`), as is a failed read (`error`). The decoder reads
// as it decodes: each read stirs the waits for room (the decoding moves
// on).
struct BoundedRead {
  int fd = -1;
  std::size_t left = 0;
  int error = 0;
  bool over = false;

  std::ptrdiff_t operator()(std::uint8_t* buffer, std::size_t size) {
    std::uint8_t probe = 0;
    std::uint8_t* into = left == 0 ? &probe : buffer;
    const std::size_t most = left == 0 ? 1 : std::min(size, left);
    platform::page_memory().stir();
    for (;;) {
      const ssize_t n = ::read(fd, into, most);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return -1;
      }
      if (left == 0) {
        over = n > 0;
        return 0;
      }
      left -= static_cast<std::size_t>(n);
      return n;
    }
  }
};

class ImageFacility final : public TableFacility {
 public:
  ImageFacility() : TableFacility("image") {
    on("new", [this](const Args& a) {
      std::vector<std::uint8_t> rgba = a.bytes("rgba");
      std::int64_t w = a.integer("width"), h = a.integer("height");
      if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || rgba.size() != static_cast<std::size_t>(w * h * 4)) {
        refuse("the pixel data does not match the width and height");
      }
      platform::MemoryBudget::Lease held = platform::page_memory().empty();
      hold_memory(held, rgba.capacity(), a.call(), std::chrono::milliseconds(0));
      return add_image(app(), a,
                       RgbaImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::move(rgba)},
                       std::move(held));
    });
    // Decodes on the facility's lane, off the main thread, the pixels' room
    // taken from the header before they exist (waited for as other
    // requests off the main thread wait).
    on_lane("from_bytes", [this](const Args& a) {
      std::vector<std::uint8_t> bytes = a.bytes("bytes");
      // Read by the decoder a piece at a time as it decodes, each piece
      // stirring the waits for room, as a file's are.
      std::size_t at = 0;
      auto read = [&](std::uint8_t* into, std::size_t size) -> std::ptrdiff_t {
        platform::page_memory().stir();
        const std::size_t n = std::min(size, bytes.size() - at);
        if (n > 0) std::memcpy(into, bytes.data() + at, n);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      };
      return add_png(app(), a, platform::kPageMemoryWait,
                     [&](png::Room room) { return png::decode(read, bytes.size(), std::move(room)); });
    });
    // Reads a file, so it is held to the file-system scope like "fs", and
    // reads and decodes it on the facility's lane, off the main thread, as
    // it reads: the file is never held whole, and the pixels take their
    // room from the header before they exist.
    on_lane("from_path", [this](const Args& a) {
      std::string raw = a.string("path");
      // Not blocking on a FIFO, and only a regular file of a PNG's size.
      const Fd file(open_scoped(scoped(app(), raw), O_RDONLY | O_NONBLOCK));
      const int fd = file.fd;
      if (fd < 0) refuse(fmt::format("failed to open {}", raw));
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(fmt::format("failed to read {}: not a file", raw));
      const std::string too_large = fmt::format("failed to read {}: the file is larger than {} bytes", raw,
                                                kMaxImageFileBytes);
      if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) refuse(too_large);
      BoundedRead bounded{fd, kMaxImageFileBytes};
      return add_png(app(), a, platform::kPageMemoryWait, [&](png::Room room) {
        Result<png::Picture> picture =
            png::decode(std::ref(bounded), static_cast<std::uint64_t>(st.st_size), std::move(room));
        if (!picture && bounded.over) refuse(too_large);
        if (!picture && bounded.error != 0) refuse(fmt::format("failed to read {}", raw));
        return picture;
      });
    });
    // The pixels answered as bytes (as a file read whole is), straight from
    // the held picture: the answer keeps the picture, and the lease that
    // counts its pixels, until the page has them, so it takes no room of
    // its own and never waits for memory: a page's next step on the
    // picture it holds is never what keeps the pages' memory standing
    // still. The image is taken as the call comes, on the main thread, in
    // order with the page's `resources|close` after it; it is answered on
    // the facility's lane, off the main thread, in order with the page's
    // other image calls. Until the page has the pixels, the answer keeps
    // the image whole (and its memory counted), whatever closes it
    // meanwhile.
    on("rgba", [this](const Args& a) -> std::optional<OrderedJson> {
      std::shared_ptr<const RgbaImage> image = resources(app())->get<RgbaImage>(owner(a), a.rid());
      page_lanes(app())->admit(name(), a.call(), [image = std::move(image)](const platform::CommandCall& call) mutable {
        const std::string_view pixels(reinterpret_cast<const char*>(image->pixels.data()), image->pixels.size());
        try {
          call.responder().resolve_bytes(platform::ByteAnswer::shared(std::move(image), pixels));
        } catch (...) {
          image.reset();
          reject_caught(call, std::current_exception());
        }
      });
      return std::nullopt;
    });
    on("size", [this](const Args& a) {
      auto image = resources(app())->get<RgbaImage>(owner(a), a.rid());
      return OrderedJson{{"width", image->width}, {"height", image->height}};
    });
  }
};

class ResourcesFacility final : public TableFacility {
 public:
  ResourcesFacility() : TableFacility("resources") {
    on("close", [this](const Args& a) {
      resources(app())->close(owner(a), a.rid());
      return OrderedJson(nullptr);
    });
  }
};

}  // namespace

std::shared_ptr<TableFacility> make_image_facility() { return std::make_shared<ImageFacility>(); }
std::shared_ptr<TableFacility> make_resources_facility() { return std::make_shared<ResourcesFacility>(); }

}  // namespace quorlin::shell::facilities
