/*
 * Serves a settable endpoint configuration behind one mutex, so each call reads the configuration
 * in force at that moment; every enumeration is counted, a failed one included, and a configured
 * failure text wins over the endpoint list.
 */
#include "platform/headless/headless_audio_input.h"

namespace quorlin::platform {

void HeadlessAudioInput::configure(Config config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

HeadlessAudioInput::Config HeadlessAudioInput::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

int HeadlessAudioInput::enumerations() const {
  std::lock_guard lock(mu_);
  return enumerations_;
}

std::optional<std::string> HeadlessAudioInput::default_capture_name() {
  std::lock_guard lock(mu_);
  return config_.default_name;
}

Result<std::vector<AudioEndpoint>> HeadlessAudioInput::active_endpoints() {
  std::lock_guard lock(mu_);
  ++enumerations_;
  if (config_.enumeration_failure) return fail(*config_.enumeration_failure);
  return config_.endpoints;
}

}  // namespace quorlin::platform
