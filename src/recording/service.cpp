#include "recording/service.h"

#include <chrono>

#include "platform/log.h"

namespace quorlin::recording {

// ---- records ----

void write_json(json::Writer& w, const RecordingSummary& s) {
  w.begin_object()
      .member("id", s.id)
      .member("state", s.state)
      .member("startedAt", s.started_at)
      .member("durationMs", s.duration_ms)
      .member("fileSizeBytes", s.file_size_bytes)
      .member("eventId", s.event_id)
      .member("moduleType", s.module_type)
      .member("moduleId", s.module_id)
      .member("apiRecordingId", s.api_recording_id)
      .member("organizationId", s.organization_id)
      .member("interrupted", s.interrupted)
      .end_object();
}

void write_json(json::Writer& w, const RecordingSupport& s) {
  w.begin_object()
      .member("supported", s.supported)
      .member("reason", s.reason)
      .member("systemAudio", s.system_audio)
      .member("systemAudioMode", s.system_audio_mode)
      .end_object();
}

void write_json(json::Writer& w, const RecordingPermissions& p) {
  w.begin_object().member("microphone", p.microphone).member("screenRecording", p.screen_recording).end_object();
}

void write_json(json::Writer& w, const MicDevice& d) {
  w.begin_object().member("id", d.id).member("name", d.name).member("isDefault", d.is_default).end_object();
}

void write_json(json::Writer& w, const CaptionModelStatus& s) {
  w.begin_object().member("supported", s.supported).member("state", s.state).end_object();
}

void write_json(json::Writer& w, const MeetingDetection& d) {
  w.begin_object().member("conferencingApp", d.conferencing_app).member("micInUse", d.mic_in_use).end_object();
}

// ---- commands ----

Result<RecordingSummary> recording_start(const platform::AppHandle&, RecordingManager&,
                                         std::optional<StartOptions>) {
  return not_available("recording_start");
}

Result<RecordingSummary> recording_stop(const platform::AppHandle&, RecordingManager&) {
  return not_available("recording_stop");
}

Result<std::vector<RecordingSummary>> recording_list_local(const platform::AppHandle&, RecordingManager&) {
  return not_available("recording_list_local");
}

Status recording_delete_local(const platform::AppHandle&, RecordingManager&, const std::string&) {
  return not_available("recording_delete_local");
}

Result<RecordingSupport> recording_get_support() { return not_available("recording_get_support"); }

Result<RecordingPermissions> recording_check_permissions() { return not_available("recording_check_permissions"); }

Result<std::vector<MicDevice>> recording_list_mic_devices() { return not_available("recording_list_mic_devices"); }

Result<std::string> recording_system_audio_status() { return not_available("recording_system_audio_status"); }

Status recording_open_privacy_settings(const std::string&) {
  return not_available("recording_open_privacy_settings");
}

Result<std::string> recording_request_system_audio() { return not_available("recording_request_system_audio"); }

Result<std::string> recording_request_screen_permission() {
  return not_available("recording_request_screen_permission");
}

Result<std::string> recording_request_mic_permission() { return not_available("recording_request_mic_permission"); }

Result<MeetingDetection> recording_detect_meeting() { return not_available("recording_detect_meeting"); }

Status recording_caption_model_download(const platform::AppHandle&) {
  return not_available("recording_caption_model_download");
}

// ---- start-up ----

void start_orphan_scan(const platform::AppHandle& app) {
  if (!app.runtime().sleep(std::chrono::seconds(5))) return;
  platform::log::warn("app_lib::recording", "{}", not_available("start_orphan_scan").error);
}

}  // namespace quorlin::recording
