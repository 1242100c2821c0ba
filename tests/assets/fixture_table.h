// Asset tables built in-process from the fixture folder or from files given
// in memory; each keeps the blob it reads alive.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/asset_table.h"
#include "assets/generator.h"

namespace quorlin::assets::testing {

inline std::filesystem::path fixture_site() { return std::filesystem::path(QUORLIN_ASSET_FIXTURES) / "site"; }

struct OwnedTable {
  std::shared_ptr<const std::string> blob;
  EmbeddedAssetTable table;

  explicit OwnedTable(std::string bytes)
      : blob(std::make_shared<const std::string>(std::move(bytes))),
        table(ByteSpan(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())) {}
};

inline OwnedTable fixture_table() {
  return OwnedTable(generate_asset_table(fixture_site(), {.quality = 1, .jobs = 2}).blob);
}

inline OwnedTable memory_table(std::vector<SourceAsset> files, int quality = 1) {
  return OwnedTable(build_asset_blob(std::move(files), {.quality = quality, .jobs = 2}));
}

}  // namespace quorlin::assets::testing
