/*
 * Writes each reply record of the recording commands as one JSON object through json::Writer,
 * turning the structs' snake_case fields into camelCase keys. Every overload opens the object,
 * chains member calls on the writer and closes it, so each record comes out as exactly one
 * complete value.
 */
#include "recording/service.h"

namespace quorlin::recording {

// ---- records ----

void write_json(json::Writer& w, const RecordingSummary& s) {
  // Absent optional members are left out, never written as null.
  auto optional = [&w](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.member(key, *v);
  };
  w.begin_object()
      .member("id", s.id)
      .member("state", s.state)
      .member("startedAt", s.started_at)
      .member("durationMs", s.duration_ms)
      .member("fileSizeBytes", s.file_size_bytes);
  // The five optional members always sit between fileSizeBytes and interrupted, so the key order
  // is fixed and only which of them appear can vary.
  optional("eventId", s.event_id);
  optional("moduleType", s.module_type);
  optional("moduleId", s.module_id);
  optional("apiRecordingId", s.api_recording_id);
  optional("organizationId", s.organization_id);
  w.member("interrupted", s.interrupted).end_object();
}

// Here reason is passed as the std::optional itself rather than through a presence check like the
// summary's optionals, so how an absent reason appears is left to json::Writer's overload for
// optionals.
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

}  // namespace quorlin::recording
