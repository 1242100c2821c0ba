// Headless audio input: endpoints set by the test or the headless session,
// with unreadable names and failed enumerations to order. Thread-safe; every
// call reads the current configuration.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace quorlin::platform {

class HeadlessAudioInput : public AudioInput {
 public:
  struct Config {
    std::vector<AudioEndpoint> endpoints;  // active endpoints, in order
    // The default capture endpoint's name; none: no default, or a default
    // whose name cannot be read.
    std::optional<std::string> default_name;
    // When set, enumerating fails with this text.
    std::optional<std::string> enumeration_failure;
  };

  void configure(Config config);
  Config config() const;
  // How often the endpoints were enumerated.
  int enumerations() const;

  std::optional<std::string> default_capture_name() override;
  Result<std::vector<AudioEndpoint>> active_endpoints() override;

 private:
  mutable std::mutex mu_;
  Config config_;
  int enumerations_ = 0;
};

}  // namespace quorlin::platform
