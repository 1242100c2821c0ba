/*
 * Builds and sends the request that opens an upload session. add_service_credentials attaches the
 * bearer token and the optional organisation header. create_session_body serialises fields of the
 * recording's meta into the JSON body. create_upload_session posts that body to
 * {base}/meeting-recordings, checks the status with check_response and reads the reply as a
 * CreateSessionResponse. session_path_segment escapes the service's recording id for use in a
 * later address.
 */
#include "recording/upload_session.h"

#include <nlohmann/json.hpp>

#include "recording/upload_response.h"

namespace quorlin::recording {

void add_service_credentials(platform::HttpRequest& request, const UploadAuth& auth) {
  request.headers.add("authorization", "Bearer " + auth.access_token);
  if (auth.organization_id) request.headers.add("x-organization-id", *auth.organization_id);
  // x-organization-id is registered as a credential header whether or not it was added above.
  request.credential_headers.push_back("x-organization-id");
}

Result<std::string> session_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return fail("the service's recording id cannot be used in an address");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    // Only the RFC 3986 unreserved characters pass; "/" and "%" are escaped, so an id cannot add a
    // segment or a stray escape.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each escaped byte becomes two upper-case hex digits: a space (0x20) gives "%20", and a
      // byte 0xC3 gives "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string create_session_body(const RecordingMeta& meta, std::uint64_t file_size, std::string_view app_version) {
  // nlohmann::json objects keep their keys in ascending byte order.
  nlohmann::json body = nlohmann::json::object();
  body["fileName"] = "recording-" + meta.id + ".ogg";
  body["mimeType"] = "audio/ogg";
  body["fileSize"] = file_size;
  body["recordedAt"] = meta.started_at;
  nlohmann::json metadata = nlohmann::json::object();
  metadata["source"] = "desktop";
  metadata["appVersion"] = std::string(app_version);
  if (meta.summary_template) metadata["summaryTemplate"] = *meta.summary_template;
  if (meta.event_context) metadata["event"] = *meta.event_context;
  body["metadata"] = std::move(metadata);
  // Integer division truncates, so 61999 ms gives 61; below 1000 ms the field is left out rather
  // than sent as 0.
  if (meta.duration_ms >= 1000) body["durationSeconds"] = meta.duration_ms / 1000;
  if (meta.module_type) body["moduleType"] = *meta.module_type;
  if (meta.module_id) body["moduleId"] = *meta.module_id;
  if (meta.event_id) body["eventId"] = *meta.event_id;
  if (meta.event_context && meta.event_context->is_object()) {
    auto title = meta.event_context->find("title");
    if (title != meta.event_context->end() && title->is_string() && !title->get_ref<const std::string&>().empty()) {
      body["title"] = *title;
    }
  }
  // dump(-1) gives compact output, and the replace handler turns invalid UTF-8 in meta strings
  // into U+FFFD instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<CreateSessionResponse> create_upload_session(std::string_view base, std::uint64_t file_size,
                                                    platform::HttpSession& client, const UploadAuth& auth,
                                                    const RecordingMeta& meta, const platform::AppHandle& app) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/meeting-recordings";
  add_service_credentials(request, auth);
  request.headers.add("content-type", "application/json");
  request.body = create_session_body(meta, file_size, app.info().version);
  auto reply = client.send(request);
  if (!reply) return fail("create upload session failed: " + reply.error());
  auto checked = check_response(std::move(reply).value(), "create session");
  if (!checked) return fail(checked.error());
  // A 2xx reply whose body could not be read in full fails here with the body's read error.
  if (!checked->body_complete()) return fail("invalid create session response: " + *checked->body_error);
  auto session = read_create_session_response(checked->body);
  // The reader's own message, which carries a position, is replaced by a fixed text.
  if (!session) return fail(std::string("invalid create session response: error decoding response body"));
  return std::move(session).value();
}

}  // namespace quorlin::recording
