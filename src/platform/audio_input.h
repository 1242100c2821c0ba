// Audio input: the system's sound capture and output endpoints, as far as the
// application needs them (listing microphones with their names and the
// default one).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlin::platform {

enum class AudioFlow { Capture, Render };

// One active endpoint.
struct AudioEndpoint {
  AudioFlow flow = AudioFlow::Capture;
  // The endpoint's friendly name (UTF-8); none when it cannot be read.
  std::optional<std::string> name;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The friendly name of the default capture endpoint; none when there is no
  // default or its name cannot be read.
  virtual std::optional<std::string> default_capture_name() = 0;
  // The active endpoints of both flows in the system's order, or the reason
  // the enumeration failed.
  virtual Result<std::vector<AudioEndpoint>> active_endpoints() = 0;
};

}  // namespace quorlin::platform
