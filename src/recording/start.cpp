// recording_start: there is no recorder on this platform, so it refuses every
// time, after the shell has read its options. Nothing is touched.
#include <fmt/core.h>

#include "recording/service.h"

namespace quorlin::recording {

Result<RecordingSummary> recording_start(const platform::AppHandle&, RecordingManager&,
                                         std::optional<StartOptions>) {
  return fail(fmt::format("recording is not supported on this device ({})", "platform"));
}

}  // namespace quorlin::recording
