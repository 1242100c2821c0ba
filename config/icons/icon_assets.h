// The application's icons, embedded at build time (keys "/32x32.png", ...).
#pragma once

#include "assets/asset_table.h"

namespace quorlin::assets {

const EmbeddedAssetTable& icon_assets();

}  // namespace quorlin::assets
