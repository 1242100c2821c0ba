// The messages of a recording upload: the service's replies (read strictly,
// from the reply's text), and the payloads of the upload's events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "util/json.h"
#include "util/result.h"

namespace quorlin::recording {

// The reply that opens an upload session.
struct CreateSessionResponse {
  std::string recording_id;  // the service's id of the recording
  std::string key;           // read and checked, not used
  std::string upload_id;     // read and checked, not used
  std::uint64_t part_size = 0;
};
const json::Record<CreateSessionResponse>& json_record(json::Tag<CreateSessionResponse>);

// One element of a part-URLs reply.
struct PartUrl {
  std::uint32_t part_number = 0;
  std::string url;
};
const json::Record<PartUrl>& json_record(json::Tag<PartUrl>);

// Readers of whole reply bodies (the reader's message, with its position, on
// failure; callers replace it by their own text).
Result<CreateSessionResponse> read_create_session_response(std::string_view body);
Result<std::vector<PartUrl>> read_part_urls(std::string_view body);

// The payload of `recording:error`.
struct RecordingError {
  std::string code;
  std::string message;
};
inline constexpr std::string_view kUploadFailedCode = "upload_failed";
// {"code":...,"message":...}
platform::OrderedJson to_payload(const RecordingError& error);

// The payload of `recording:upload-progress`:
// {"recordingId":...,"uploadedBytes":...,"totalBytes":...}
platform::OrderedJson upload_progress_payload(std::string_view recording_id, std::uint64_t uploaded_bytes,
                                              std::uint64_t total_bytes);
// The payload of `recording:upload-complete`: {"recordingId":...,"apiRecordingId":...}
platform::OrderedJson upload_complete_payload(std::string_view recording_id, std::string_view api_recording_id);

inline constexpr std::string_view kUploadProgressEvent = "recording:upload-progress";
inline constexpr std::string_view kUploadCompleteEvent = "recording:upload-complete";
inline constexpr std::string_view kRecordingErrorEvent = "recording:error";

}  // namespace quorlin::recording
