/*
 * Binds the service's JSON replies to their structs and builds the upload's event payloads. Each
 * json_record describes one struct, built once in a function-local static. The json reader reaches
 * it through the Tag overload when read_text decodes a session reply or an array of PartUrl. The
 * payload builders set their keys in the order the header documents.
 */
#include "recording/upload_messages.h"

namespace quorlin::recording {

const json::Record<CreateSessionResponse>& json_record(json::Tag<CreateSessionResponse>) {
  // All four keys are declared with required(); the session reader decodes through this record.
  static const auto record = json::Record<CreateSessionResponse>("CreateSessionResponse")
                                 .required("recordingId", &CreateSessionResponse::recording_id)
                                 .required("key", &CreateSessionResponse::key)
                                 .required("uploadId", &CreateSessionResponse::upload_id)
                                 .required("partSize", &CreateSessionResponse::part_size);
  return record;
}

const json::Record<PartUrl>& json_record(json::Tag<PartUrl>) {
  static const auto record = json::Record<PartUrl>("PartUrl")
                                 .required("partNumber", &PartUrl::part_number)
                                 .required("url", &PartUrl::url);
  return record;
}

Result<CreateSessionResponse> read_create_session_response(std::string_view body) {
  return json::read_text<CreateSessionResponse>(body);
}

// The reply must be a whole array; the PartUrl record is applied to each of its elements.
Result<std::vector<PartUrl>> read_part_urls(std::string_view body) {
  return json::read_text<std::vector<PartUrl>>(body);
}

platform::OrderedJson to_payload(const RecordingError& error) {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

platform::OrderedJson upload_progress_payload(std::string_view recording_id, std::uint64_t uploaded_bytes,
                                              std::uint64_t total_bytes) {
  platform::OrderedJson out = platform::OrderedJson::object();
  // recordingId is the local id given by the caller; the service's own id travels only in
  // upload_complete_payload.
  out["recordingId"] = recording_id;
  out["uploadedBytes"] = uploaded_bytes;
  out["totalBytes"] = total_bytes;
  return out;
}

platform::OrderedJson upload_complete_payload(std::string_view recording_id, std::string_view api_recording_id) {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["recordingId"] = recording_id;
  out["apiRecordingId"] = api_recording_id;
  return out;
}

}  // namespace quorlin::recording
