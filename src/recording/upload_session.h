// The request that opens an upload session on the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/http_client.h"
#include "recording/meta.h"
#include "recording/mod.h"
#include "recording/upload_messages.h"
#include "util/result.h"

namespace quorlin::recording {

inline constexpr std::string_view kUploadTarget = "app_lib::recording::upload";

// Headers that carry the user's credentials on the service's JSON requests:
// authorization "Bearer {accessToken}", and x-organization-id when `auth`
// names an organisation (an empty one is sent empty). Both are dropped when a
// redirect leaves the service's origin.
void add_service_credentials(platform::HttpRequest& request, const UploadAuth& auth);

// `id` percent-encoded as one path segment (everything but the unreserved
// characters escaped); fails for "", "." and "..", which no encoding keeps a
// segment of its own.
Result<std::string> session_path_segment(std::string_view id);

// The create-session body: compact JSON, keys in ascending byte order at every
// level: fileName, mimeType, fileSize, recordedAt, metadata (source,
// appVersion, summaryTemplate, event), durationSeconds (from 1000 ms on),
// moduleType, moduleId, eventId, title (a non-empty string title of an
// object eventContext).
std::string create_session_body(const RecordingMeta& meta, std::uint64_t file_size, std::string_view app_version);

// POST {base}/meeting-recordings. Fails with "create upload session failed:
// {}" (not sent, or no reply), the reply check's "create session failed
// ({status}): {excerpt}", or "invalid create session response: {}".
Result<CreateSessionResponse> create_upload_session(std::string_view base, std::uint64_t file_size,
                                                    platform::HttpSession& client, const UploadAuth& auth,
                                                    const RecordingMeta& meta, const platform::AppHandle& app);

}  // namespace quorlin::recording
