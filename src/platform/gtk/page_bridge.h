// The page bridge between web views and the native side.
//
// At document start, in the top frame of the application's own pages only,
// two scripts are injected. The bridge script runs in an isolated world of
// its own (kBridgeWorld), the only world where the native side's message
// handler exists: the page's own scripts, and every sub-frame, have nothing
// to post to. The transport script, in the page's world, defines
// `window.__QUORLIN_IPC__` (invoke, subscribe, deliver) and hands each
// request to the bridge script as a string on an event channel of the
// window (kBridgeChannel); the bridge script measures it (in bytes of
// UTF-8, by the bounds of platform/bridge_bounds.h), refuses what the application
// would refuse (so an oversized message is never copied into the
// application's process), and posts the rest with the page load's fresh
// random key and its own origin. The native side still refuses messages
// without the current key and takes the page URL from the web view itself,
// never from the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command.h"
#include "util/result.h"

namespace quorlin::platform::gtk {

// Name of the script message handler the bridge script posts to, and of
// the isolated world it (and only it) exists in.
inline constexpr const char* kBridgeHandler = "quorlin";
inline constexpr const char* kBridgeWorld = "quorlin-bridge";
// The events on the window between the two: "<channel>:call" (a request:
// "ID CMD ARGS BYTES\n", the lengths of the parts in UTF-16 units or "-"
// for a part it lacks, then the parts), "<channel>:reply-to" (the ID) at
// once followed by "<channel>:reply" (the reply text), "<channel>:hello" and
// "<channel>:ready" (whichever script runs second learns that the other
// listens), and "<channel>:going" (the page's window closes: the transport
// sends as its page goes).
inline constexpr const char* kBridgeChannel = "quorlin-bridge";

// A fresh key for one page load (128 random bits, hex).
std::string new_page_key();

// The transport script (the page's world). It holds no key: the key stays
// in the bridge script.
std::string transport_script();
// The bridge script (kBridgeWorld) with the same key, which it attaches to
// every message.
std::string bridge_script(std::string_view key);

// The script, run in kBridgeWorld as the page's window begins to close, that
// tells the transport its page is going: from then on it sends every call
// as a message, and sends again the calls still on their way as a POST
// whose POST has not come: those numbered in `awaited`, and those numbered
// above `highest` (the highest number the native side was asked room for).
std::string going_script(std::uint64_t highest, const std::vector<std::uint64_t>& awaited);

// The answer to the copy of a call that reached the native side second (a
// call sent again as its page went, whose POST came first, or the reverse):
// `{"ok":false,"taken":true,"error":...}`. The call is answered by the way
// that took it.
std::string taken_reply_text(std::string_view command);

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
// A call that carries large bytes (a write's data) first asks for room by a
// message of kRoomCommand, arguments `[COMMAND, ARGS, BYTES]` (the command,
// the byte lengths of its arguments' text, null when the body is bytes
// alone, and of its bytes), or `[COMMAND, ARGS, BYTES, CALL]` where CALL is
// the transport's number of the call: a message that carries the call
// again as its page goes names it (member `call`). That message takes the
// call's place in its page's order; its answer, once the room is held, is
// a one-time ticket.
// The call is then a POST to kCallPath on the application's own scheme:
// the body is the arguments' JSON text followed by the bytes, the headers
// name the ticket, the command (URI-escaped) and the two lengths (without
// kArgsLengthHeader the body is bytes alone), as the ticket says. The
// answer is the reply text a script message would get. A POST that failed
// on its way is given up by a message of kRoomCommand with the arguments
// `[TICKET]` (answered null): its call's place goes, the calls after it go
// on (nothing happens when the POST came).
inline constexpr std::string_view kRoomCommand = "__quorlin__|room";
// A going page's transport says, by a message of kGoingCommand with the
// arguments `[BYTES]`, that it is encoding a call of BYTES bytes to send
// next: a closing window waits for it longer (answered null).
inline constexpr std::string_view kGoingCommand = "__quorlin__|going";
inline constexpr std::string_view kCallPath = "/__quorlin__/call";
inline constexpr const char* kTicketHeader = "X-Quorlin-Ticket";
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

// Whether `url` is a page of the application's own scheme
// ("quorlin-app://localhost/..."), the only pages the bridge serves.
bool is_own_scheme_page(std::string_view url);
// The origin of the application's own scheme: "quorlin-app://localhost".
std::string own_origin();

}  // namespace quorlin::platform::gtk
