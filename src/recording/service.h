// The recording operations behind the web interface's commands: the local
// recordings, stop and upload, the platform's capability answers and the
// start-up scan, with their reply records.
//
// The bodies live beside this file, one concept each: start.cpp, stop.cpp,
// store.cpp (local recordings), repair.cpp (start-up repair and scan),
// capabilities.cpp and live_captions.cpp; the upload in upload_command.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "recording/mod.h"
#include "util/json.h"
#include "util/result.h"

namespace quorlin::recording {

// One local recording.
struct RecordingSummary {
  std::string id;
  std::string state;
  std::string started_at;
  std::uint64_t duration_ms = 0;
  std::uint64_t file_size_bytes = 0;
  std::optional<std::string> event_id;
  std::optional<std::string> module_type;
  std::optional<std::string> module_id;
  std::optional<std::string> api_recording_id;
  std::optional<std::string> organization_id;
  bool interrupted = false;
};
void write_json(json::Writer& w, const RecordingSummary& summary);

struct RecordingSupport {
  bool supported = false;
  std::optional<std::string> reason;
  bool system_audio = false;
  std::string system_audio_mode;
};
void write_json(json::Writer& w, const RecordingSupport& support);

struct RecordingPermissions {
  std::string microphone;
  std::string screen_recording;
};
void write_json(json::Writer& w, const RecordingPermissions& permissions);

struct MicDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};
void write_json(json::Writer& w, const MicDevice& device);

struct CaptionModelStatus {
  bool supported = false;
  std::string state;
};
void write_json(json::Writer& w, const CaptionModelStatus& status);

struct MeetingDetection {
  std::optional<std::string> conferencing_app;
  bool mic_in_use = false;
};
void write_json(json::Writer& w, const MeetingDetection& detection);

// ---- commands ----

Result<RecordingSummary> recording_start(const platform::AppHandle& app, RecordingManager& manager,
                                         std::optional<StartOptions> options);
// Runs as a task.
Result<RecordingSummary> recording_stop(const platform::AppHandle& app, RecordingManager& manager);
Result<std::vector<RecordingSummary>> recording_list_local(const platform::AppHandle& app, RecordingManager& manager);
Status recording_delete_local(const platform::AppHandle& app, RecordingManager& manager, const std::string& id);
// Runs as a task.
Status recording_upload(const platform::AppHandle& app, RecordingManager& manager, const std::string& id,
                        UploadAuth auth);

Result<RecordingSupport> recording_get_support();
Result<RecordingPermissions> recording_check_permissions();
// Through the managed platform::AudioInput; never fails (no audio input, or a
// failed enumeration, gives an empty list).
Result<std::vector<MicDevice>> recording_list_mic_devices(const platform::AppHandle& app);
Result<std::string> recording_system_audio_status();
Status recording_open_privacy_settings(const std::string& pane);
// These run as tasks.
Result<std::string> recording_request_system_audio();
// The permission requests run as jobs on the blocking pool.
Result<std::string> recording_request_screen_permission(const platform::AppHandle& app);
Result<std::string> recording_request_mic_permission(const platform::AppHandle& app);
Result<MeetingDetection> recording_detect_meeting();
Status recording_caption_model_download(const platform::AppHandle& app);

// ---- start-up ----

// The delayed start-up task, run on the runtime: after 5 s it repairs the
// recordings folder and reports what it holds; it logs its failure.
void start_orphan_scan(const platform::AppHandle& app);

}  // namespace quorlin::recording
