// What this platform can do for recording: constant answers, the permission
// requests (run on the blocking pool, asking the system nothing) and the list
// of microphones from the platform's audio input.
#include "platform/audio_input.h"
#include "recording/service.h"

namespace quorlin::recording {

// Every call gives the same four constant values, built without asking the system anything.
Result<RecordingSupport> recording_get_support() { return RecordingSupport{false, "platform", false, "none"}; }

// Both fields are constants, "granted" and "denied", whatever the system's settings are.
Result<RecordingPermissions> recording_check_permissions() { return RecordingPermissions{"granted", "denied"}; }

Result<std::string> recording_system_audio_status() { return std::string("undetermined"); }

// The argument is ignored, and every call fails with the same message.
Status recording_open_privacy_settings(const std::string&) {
  return fail("privacy settings are only available on macOS");
}

Result<std::vector<MicDevice>> recording_list_mic_devices(const platform::AppHandle& app) {
  std::vector<MicDevice> devices;
  // Without an AudioInput in the application state, the result is an empty list and a success, not
  // an error.
  auto input = app.try_state<platform::AudioInput>();
  if (!input) return devices;
  const std::optional<std::string> default_name = input->default_capture_name();
  Result<std::vector<platform::AudioEndpoint>> endpoints = input->active_endpoints();
  // A failed endpoint enumeration is also swallowed into an empty successful list.
  if (!endpoints) return devices;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    // Render endpoints and endpoints without a name are skipped.
    if (endpoint.flow != platform::AudioFlow::Capture || !endpoint.name) continue;
    // The name fills both of the first two fields. The flag is an exact name match with the
    // default, so endpoints that share the default's name are all marked.
    devices.push_back(MicDevice{*endpoint.name, *endpoint.name, default_name && *default_name == *endpoint.name});
  }
  return devices;
}

Result<std::string> recording_request_system_audio() { return std::string("unsupported"); }

namespace {

Result<std::string> permission_request(const platform::AppHandle& app, const char* answer) {
  // The answer is only produced on the blocking pool and waited for. This fails only when the pool
  // job itself fails, with its error after "permission request failed: ".
  Result<std::string> job = app.runtime().spawn_blocking([answer] { return std::string(answer); }).wait();
  if (!job) return fail("permission request failed: " + job.error());
  return job;
}

}  // namespace

Result<std::string> recording_request_screen_permission(const platform::AppHandle& app) {
  return permission_request(app, "denied");
}

Result<std::string> recording_request_mic_permission(const platform::AppHandle& app) {
  return permission_request(app, "granted");
}

Result<MeetingDetection> recording_detect_meeting() { return MeetingDetection{std::nullopt, false}; }

}  // namespace quorlin::recording
