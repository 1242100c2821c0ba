// The resumable multipart upload of one local recording to the service API.
//
// The service opens a session and chooses the part size; part addresses are
// fetched ten at a time; each part is sent by a plain PUT (three attempts,
// 1 s and 2 s apart on the runtime's clock), read from the audio file (open
// for the whole run) while it is sent, and recorded in meta.json before its
// progress event, so a later run resumes the session and sends only the
// missing parts. Requests go one at a time; the save and the event of a part
// run while the next request is sent. The complete request lists the accepted
// parts in ascending order. On success the recording is marked "uploaded",
// `recording:upload-complete` is emitted, and the recording's folder is
// removed before the upload returns: the local copy is gone when the command
// answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/http_client.h"
#include "recording/mod.h"
#include "util/result.h"

namespace quorlin::recording {

// Total time-out of each request of an upload run.
inline constexpr std::chrono::seconds kUploadRequestTimeout{120};
// Part addresses asked for at once.
inline constexpr std::size_t kPartUrlBatch = 10;
// Attempts per part.
inline constexpr int kPartAttempts = 3;
// New sessions an upload may open after the service refused part addresses
// before any part was accepted; then the refusal ends the upload.
inline constexpr int kMaxSessionRecreations = 3;

// Part geometry: parts count from 1; a step of 0 counts as 1; the last part
// holds the rest of the file (a whole step when the size is a multiple).
struct PartPlan {
  std::uint64_t file_size = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;
  PartPlan(std::uint64_t file_size, std::uint64_t part_size);
  bool contains(std::uint64_t n) const { return n >= 1 && n <= count; }
  std::uint64_t offset(std::uint32_t n) const { return (std::uint64_t(n) - 1) * step; }
  std::uint64_t length(std::uint32_t n) const;
};

// Uploads the recording in `folder` (see the top of this file). `auth` holds
// the admitted origin as its base address. Answers success, or one message.
// A folder that cannot be removed after the service accepted the recording
// is logged and the upload still succeeds: the service holds the recording,
// and the folder stays with meta.json in state "uploaded".
Status upload_recording(const platform::AppHandle& app, const std::filesystem::path& folder,
                        const std::string& recording_id, const UploadAuth& auth);

// The entity tag of a part reply: its first ETag header with every leading
// and trailing quotation mark removed; none when the header is missing, holds
// a byte other than a tab or visible ASCII, or nothing is left.
std::optional<std::string> part_etag(const platform::HttpResponse& reply);

}  // namespace quorlin::recording
