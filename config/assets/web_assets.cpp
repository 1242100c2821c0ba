/*
 * Binds web_assets() to the embedded blob quorlin_web_assets_blob.
 */
#include "assets/web_assets.h"

#include "assets/embedded_table.h"

QUORLIN_DEFINE_EMBEDDED_ASSET_TABLE(web_assets, quorlin_web_assets_blob)
