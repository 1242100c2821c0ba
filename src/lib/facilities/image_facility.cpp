// "image" and "resources": RGBA images held by id, and closing any held object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "lib/context.h"
#include "lib/facilities/all.h"
#include "lib/facilities/scoped_files.h"
#include "manifest/scopes.h"
#include "platform/memory_budget.h"
#include "platform/posix_io.h"

namespace quorlin::shell::facilities {

namespace {

// A PNG file read from disk is at most this large: as much as its pixels
// may take uncompressed.
constexpr std::size_t kMaxImageFileBytes = kMaxImageBytes;

std::string owner(const Args& a) { return a.call().webview().window_label; }

// An image is held with its pixels' memory taken from the pages' budget,
// waiting at most `wait` for room (nothing on the main thread).
OrderedJson add_image(const platform::AppHandle& app, const Args& a, Result<RgbaImage> image,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  if (!image) refuse(fmt::format("failed to decode the image: {}", image.error()));
  platform::MemoryBudget::Lease held = platform::page_memory().empty();
  hold_memory(held, image->pixels.capacity(), a.call(), wait);
  return OrderedJson(resources(app)->add(a, std::make_shared<RgbaImage>(std::move(image.value())),
                                         ResourceTable::Kind::kDocument, std::move(held)));
}

class ImageFacility final : public TableFacility {
 public:
  ImageFacility() : TableFacility("image") {
    on("new", [this](const Args& a) {
      std::vector<std::uint8_t> rgba = a.bytes("rgba");
      std::int64_t w = a.integer("width"), h = a.integer("height");
      if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || rgba.size() != static_cast<std::size_t>(w * h * 4)) {
        refuse("the pixel data does not match the width and height");
      }
      return add_image(app(), a, RgbaImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::move(rgba)});
    });
    on("from_bytes", [this](const Args& a) {
      std::vector<std::uint8_t> bytes = a.bytes("bytes");
      return add_image(app(), a, decode_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    });
    // Reads a file, so it is held to the file-system scope like "fs", and
    // reads and decodes it on the facility's lane, off the main thread.
    on_lane("from_path", [this](const Args& a) {
      std::string raw = a.string("path");
      // Not blocking on a FIFO, and only a regular file of a PNG's size.
      const Fd file(open_scoped(scoped(app(), raw), O_RDONLY | O_NONBLOCK));
      const int fd = file.fd;
      if (fd < 0) refuse(fmt::format("failed to open {}", raw));
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(fmt::format("failed to read {}: not a file", raw));
      if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
        refuse(fmt::format("failed to read {}: the file is larger than {} bytes", raw, kMaxImageFileBytes));
      }
      std::string data;
      if (const int err = platform::posix::read_all(fd, data, kMaxImageFileBytes); err == EFBIG) {
        refuse(fmt::format("failed to read {}: the file is larger than {} bytes", raw, kMaxImageFileBytes));
      } else if (err != 0) {
        refuse(fmt::format("failed to read {}", raw));
      }
      return add_image(app(), a, decode_png(data), platform::kPageMemoryWait);
    });
    // The pixels as *bytes*, written straight into the reply's text.
    on("rgba", [this](const Args& a) -> std::optional<OrderedJson> {
      auto image = resources(app())->get<RgbaImage>(owner(a), a.rid());
      ReplyText reply(a.call(), std::chrono::milliseconds(0));
      append_byte_list(reply, std::string_view(reinterpret_cast<const char*>(image->pixels.data()), image->pixels.size()));
      std::move(reply).answer();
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
