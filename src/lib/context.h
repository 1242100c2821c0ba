// The application context: the built-in configuration, the package identity,
// the access record and the embedded web interface, built once at start on
// a thread of its own and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails
// with "unable to create thread with 8MiB stack: {}" when the thread cannot
// be started, or with the build's own failure.
Result<std::shared_ptr<const ApplicationContext>> build_on_context_thread(
    std::function<std::shared_ptr<const ApplicationContext>()> build);

}  // namespace quorlin::shell
