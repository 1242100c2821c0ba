/*
 * Passes a 2xx reply through unchanged and turns any other reply into one error string. That
 * string is built from the label, the status text and a bounded excerpt of the body.
 */
#include "recording/upload_response.h"

#include <string>

#include "util/text.h"
#include "util/web_encoding.h"

namespace quorlin::recording {

Result<platform::HttpResponse> check_response(platform::HttpResponse reply, std::string_view label) {
  if (reply.status >= 200 && reply.status <= 299) return reply;
  // UTF-8 is the fallback when there is no Content-Type header or it names no charset.
  std::string charset = "utf-8";
  if (const std::string* type = reply.headers.find("content-type")) {
    if (auto named = web_encoding::content_type_charset(*type)) charset = *named;
  }
  std::string excerpt;
  if (reply.body_complete()) {
    excerpt = text::truncate_chars(web_encoding::decode(reply.body, charset), kReplyExcerptChars);
  }
  return fail(std::string(label) + " failed (" + platform::http_status_text(reply.status) + "): " + excerpt);
}

}  // namespace quorlin::recording
