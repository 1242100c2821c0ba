// Defines the accessor of an asset table that the build embedded under the
// assembler symbols NAME and NAME_end (see the asset generator's --symbol).
#pragma once

#include <cstddef>
#include <cstdint>

#include "assets/asset_table.h"

#define QUORLIN_DEFINE_EMBEDDED_ASSET_TABLE(function, symbol)                                              \
  extern "C" const std::uint8_t symbol[];                                                                  \
  extern "C" const std::uint8_t symbol##_end[];                                                            \
  namespace quorlin::assets {                                                                              \
  const EmbeddedAssetTable& function() {                                                                   \
    static const EmbeddedAssetTable table(ByteSpan(symbol, static_cast<std::size_t>(symbol##_end - symbol))); \
    return table;                                                                                          \
  }                                                                                                        \
  }
