// The upload service's replies: the session and part-URL bodies, and the
// response check with its decoding of a failed reply's body by the charset
// of its Content-Type. Parts of the input are cut at NUL bytes: status,
// Content-Type, body.
#include "fuzz/fuzz_support.h"
#include "recording/upload_messages.h"
#include "recording/upload_response.h"
#include "util/text.h"
#include "util/web_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  const std::string_view text = fuzz::as_text(data, size);
  (void)recording::read_create_session_response(text);
  (void)recording::read_part_urls(text);

  const auto parts = fuzz::split_parts(text, 3);
  platform::HttpResponse reply;
  reply.status = 0;
  for (char c : parts[0].substr(0, 4)) reply.status = reply.status * 10 + (static_cast<unsigned char>(c) % 10);
  if (!parts[1].empty()) reply.headers.add("Content-Type", std::string(parts[1]));
  reply.body = std::string(parts[2]);
  auto checked = recording::check_response(reply, "Create upload session");
  if ((reply.status >= 200 && reply.status <= 299) != checked.ok()) {
    fuzz::mismatch("the response check judges status " + std::to_string(reply.status) + " wrongly");
  }
  if (!checked) {
    // "{label} failed ({status}): {excerpt}": the excerpt is UTF-8 of at
    // most 300 characters, whatever the body and its charset.
    const std::string& error = checked.error();
    const auto colon = error.find("): ");
    if (!error.starts_with("Create upload session failed (") || colon == std::string::npos) {
      fuzz::mismatch("unexpected error form: " + error);
    }
    const auto excerpt = text::decode_utf8(std::string_view(error).substr(colon + 3));
    if (!excerpt || excerpt->size() > recording::kReplyExcerptChars) fuzz::mismatch("the excerpt is not bounded UTF-8");
  }

  const std::string decoded = web_encoding::decode(parts[2], parts[1]);
  if (!text::is_valid_utf8(decoded)) fuzz::mismatch("decoding gave text that is not UTF-8");
  (void)web_encoding::content_type_charset(parts[1]);
  (void)web_encoding::encoding_for_label(parts[1]);
  return 0;
}
