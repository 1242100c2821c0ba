#include "assets/web_assets.h"

#include <cstdint>

// Defined by the generated assembler source that embeds the table's blob.
extern "C" const std::uint8_t quorlin_web_assets_blob[];
extern "C" const std::uint8_t quorlin_web_assets_blob_end[];

namespace quorlin::assets {

const EmbeddedAssetTable& web_assets() {
  static const EmbeddedAssetTable table(
      ByteSpan(quorlin_web_assets_blob,
               static_cast<std::size_t>(quorlin_web_assets_blob_end - quorlin_web_assets_blob)));
  return table;
}

}  // namespace quorlin::assets
