// Audio input on Linux through ALSA's device hints (libasound): every PCM
// device the configuration names is an endpoint; devices that can capture are
// the microphones, and the `default` device is the default endpoint. A
// device's friendly name is its description, its lines joined with ", ".
#pragma once

#include <memory>

#include "platform/audio_input.h"

namespace quorlin::platform {

std::shared_ptr<AudioInput> make_alsa_audio_input();

}  // namespace quorlin::platform
