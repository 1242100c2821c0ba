/*
 * Binds icon_assets() to the embedded blob quorlin_icon_assets_blob.
 */
#include "icons/icon_assets.h"

#include "assets/embedded_table.h"

QUORLIN_DEFINE_EMBEDDED_ASSET_TABLE(icon_assets, quorlin_icon_assets_blob)
