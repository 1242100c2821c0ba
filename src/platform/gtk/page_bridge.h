// The page bridge between web views and the native side.
//
// At document start, in the top frame of the application's own pages only, the
// transport script defines `window.__QUORLIN_IPC__` (invoke, subscribe,
// deliver). It holds a fresh random key per page load in a closure and
// attaches it to every message; the native side refuses messages without the
// current key (a sub-frame has no transport and cannot know the key) and takes
// the page URL from the web view itself, never from the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::platform::gtk {

// Name of the script message handler the transport posts to.
inline constexpr const char* kBridgeHandler = "quorlin";

// A fresh key for one page load (128 random bits, hex).
std::string new_page_key();

// The transport script with `key` built in.
std::string transport_script(std::string_view key);

// The script that delivers one event to the page, run in the top frame: it
// delivers only when the document that runs it is of `origin`.
std::string delivery_script(std::string_view origin, std::string_view event, std::string_view payload_json);

// The answer the transport turns into the promise's outcome.
std::string reply_text(bool ok, const OrderedJson& value);
// The same for an answer that is JSON text already, wrapped in place.
void wrap_raw_reply(bool ok, std::string& json_text);

// Byte answers (ByteAnswer) are not carried in the reply: the reply names a
// one-time address on the application's own scheme, under kAnswerPath, where
// the page fetches the bytes, and says whether they are text.
inline constexpr std::string_view kAnswerPath = "/__quorlin__/answer/";
// A call that carries bytes (a write's data) is a POST to kCallPath on the
// application's own scheme: the body is the arguments' JSON text followed by
// the bytes, the headers name the page's key, the command (URI-escaped) and
// the two lengths (without kArgsLengthHeader the body is bytes alone). The
// answer is the reply text a script message would get.
inline constexpr std::string_view kCallPath = "/__quorlin__/call";
inline constexpr const char* kKeyHeader = "X-Quorlin-Key";
inline constexpr const char* kCommandHeader = "X-Quorlin-Command";
inline constexpr const char* kArgsLengthHeader = "X-Quorlin-Args-Length";
inline constexpr const char* kBytesLengthHeader = "X-Quorlin-Bytes-Length";

// `{"ok":true,"fetch":URL,"text":BOOL}` for the answer parked under `token`.
std::string byte_reply_text(std::string_view token, bool text);
// The token of a request path under kAnswerPath (nullopt for any other path).
std::optional<std::string> answer_token(std::string_view path);

// The body of an admitted message of `command`: the bytes of its `bytes`
// member (base64 text) when the message has one as a string, otherwise its
// `args` member read as JSON. Fails with the text the call is rejected with.
Result<CommandBody> decode_message_body(std::string_view command, std::optional<std::string_view> bytes,
                                        std::string_view args);

// No command's name is longer than this: a longer one is not read at all.
inline constexpr std::size_t kMaxCommandChars = 256;

// Whether `url` is a page of the application's own scheme
// ("quorlin-app://localhost/..."), the only pages the bridge serves.
bool is_own_scheme_page(std::string_view url);
// The origin of the application's own scheme: "quorlin-app://localhost".
std::string own_origin();

}  // namespace quorlin::platform::gtk
