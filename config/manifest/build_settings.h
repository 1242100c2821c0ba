// Settings fixed by the build (CMake cache variables), compiled into one
// generated source.
#pragma once

#include <string>
#include <vector>

namespace quorlin::manifest {

struct UpdaterBuildSettings {
  std::string pubkey;                  // Base64 minisign public-key file, or empty
  std::vector<std::string> endpoints;  // https URLs in order; empty: local build
};

// The update settings this binary was built with. Without a public key the
// build carries no endpoints (a local build): updates are never fetched
// without a key to verify them.
UpdaterBuildSettings compiled_updater_settings();

// The application identifier this binary was built with (QUORLIN_IDENTIFIER;
// the production identifier unless configured otherwise).
std::string compiled_identifier();

}  // namespace quorlin::manifest
