#include "icons/icon_assets.h"

#include <cstdint>

extern "C" const std::uint8_t quorlin_icon_assets_blob[];
extern "C" const std::uint8_t quorlin_icon_assets_blob_end[];

namespace quorlin::assets {

const EmbeddedAssetTable& icon_assets() {
  static const EmbeddedAssetTable table(
      ByteSpan(quorlin_icon_assets_blob,
               static_cast<std::size_t>(quorlin_icon_assets_blob_end - quorlin_icon_assets_blob)));
  return table;
}

}  // namespace quorlin::assets
