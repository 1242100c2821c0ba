// Live captions: no captions model exists on this platform.
#pragma once

#include "util/result.h"

namespace quorlin::recording::live_captions {

// Fails at once: "live captions are not supported on this platform".
Status download_model();

}  // namespace quorlin::recording::live_captions
