// The application's web interface, embedded into the executable at build time
// (target quorlin_web_assets).
#pragma once

#include "assets/asset_table.h"

namespace quorlin::assets {

// The table of the web interface folder the build was configured with.
const EmbeddedAssetTable& web_assets();

}  // namespace quorlin::assets
