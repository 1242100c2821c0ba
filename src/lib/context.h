// The application context: the built-in configuration, the package identity,
// the access record and the embedded web interface, built once at start on
// a thread of its own and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest/access_record.h"
#include "manifest/app_config.h"
#include "util/result.h"

namespace quorlin::assets {
class EmbeddedAssetTable;
}

namespace quorlin::shell {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string author;
  std::string description;
  std::string package_name;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, row by row
};

struct ApplicationContext {
  manifest::AppConfiguration config;
  PackageIdentity identity;
  std::optional<RgbaImage> default_window_icon;
  manifest::AccessRecord access;
  const assets::EmbeddedAssetTable* assets = nullptr;
};

// Parses "major.minor.patch[-pre][+build]"; nullopt when it is not one.
std::optional<SemanticVersion> parse_semver(std::string_view text);

// Builds the context from the web interface's asset table and the table of
// the application's icons. Throws on a fault of the built-in values (which
// the constants cannot cause). A missing icon is logged and left absent.
std::shared_ptr<const ApplicationContext> build_application_context(const assets::EmbeddedAssetTable* assets,
                                                                    const assets::EmbeddedAssetTable* icons);

// Largest image decode_png decodes: pixels a side, and bytes of RGBA pixels.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;

// Called once a PNG's header is read and before its pixels' memory is
// taken, with their size in bytes (width x height x 4); it may throw, and
// the decoding then ends with nothing made.
using PixelRoom = std::function<void(std::size_t bytes)>;

// Decodes a PNG image into RGBA pixels. An image whose header names more than
// kMaxImageSide pixels a side or more than kMaxImageBytes of pixels is refused
// from its header, before any pixel memory is taken; else `room` is told
// what they will take before they are made.
Result<RgbaImage> decode_png(std::string_view png, const PixelRoom& room = {});
// The same, read from `file` as it is decoded: the file is never held whole.
Result<RgbaImage> decode_png_file(std::FILE* file, const PixelRoom& room = {});

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails
// with "unable to create thread with 8MiB stack: {}" when the thread cannot
// be started, or with the build's own failure.
Result<std::shared_ptr<const ApplicationContext>> build_on_context_thread(
    std::function<std::shared_ptr<const ApplicationContext>()> build);

}  // namespace quorlin::shell
