/*
 * Builds the page bridge's two injected scripts and the reply texts that the native side sends
 * back through them. kTransport and kBridge are templates whose @NAME@ placeholders replace_all
 * fills with JSON-quoted constants, the page key and the bounds script. The transport turns each
 * invoke into a length-prefixed request or a ticketed POST; the bridge checks each request against
 * the bounds and posts it with the key. The reply builders make the ok/value, ok/error, taken and
 * fetch objects that the transport's settle and outcome read, and decode_message_body turns an
 * admitted message into the command's body.
 */
#include "platform/gtk/page_bridge.h"

#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/bridge_bounds.h"
#include "platform/origin.h"
#include "util/encoding.h"
#include "util/url.h"

namespace quorlin::platform::gtk {

namespace {

// JSON text of a string, usable as a JavaScript string literal.
std::string js_string(std::string_view text) {
  // nlohmann escapes control characters and quotes; U+2028/U+2029 are valid
  // in JSON strings and in JavaScript string literals since ES2019.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs in the page's own world. It has no way to the native side but the
// bridge's script in its isolated world (kBridge): a request is a string
// (primitives cross between worlds as they are, objects would be cloned)
// carried by an event of the bridge's channel (kBridgeChannel) on the
// window, and its answer comes back the same way. The channel is no secret:
// whatever the page sends on it passes the bridge's checks, as a call made
// through the transport does.
// The transport has no key: a call whose bytes go as a POST asks the native
// side for room by a message first (kRoomCommand, in the page's order of
// calls), and sends its POST with the one-time ticket the answer names.
constexpr std::string_view kTransport = R"JS((function () {
  "use strict";
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, "__QUORLIN_IPC__")) return;
  var channel = @CHANNEL@, roomCommand = @ROOM_COMMAND@, goingCommand = @GOING_COMMAND@;
  var create = Object.create, hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
  var CALL = channel + ":call", REPLY_TO = channel + ":reply-to", REPLY = channel + ":reply";
  var READY = channel + ":ready", HELLO = channel + ":hello", GOING = channel + ":going";
  var stringify = JSON.stringify, parse = JSON.parse, Custom = CustomEvent, Prom = Promise;
  var rejected = Promise.reject.bind(Promise);
  var listen = window.addEventListener.bind(window), dispatch = window.dispatchEvent.bind(window);
  var isView = ArrayBuffer.isView, U8 = Uint8Array, AB = ArrayBuffer;
  var fetchOf = window.fetch.bind(window), Decoder = TextDecoder, Encoder = TextEncoder;
  var escape = encodeURIComponent, smallBytes = 65536;
  @BOUNDS@
  var fromCharCode = String.fromCharCode, toBase64 = window.btoa;
  var nativeBase64 = typeof U8.prototype.toBase64 === "function" ?
      Function.prototype.call.bind(U8.prototype.toBase64) : null;
  var origin = window.location.origin;
  var listeners = [];
  // Calls waiting for their answer, by number; requests made before the
  // bridge's script said it listens.
  var waiting = create(null), next = 1, ready = false, queued = [];
  // Once the page is going (it is being left, reloaded, or its window
  // closes: the native side says so on GOING as the close begins), every
  // call goes as a message, which the native side takes as the page goes;
  // a POST would not outlive it. The calls still on their way as a POST
  // are sent again then as messages (resend()).
  var going = false;
  function leave() {
    going = true;
    resend();
  }
  listen("beforeunload", leave, true);
  listen("pagehide", leave, true);
  // As its window closes the native side names the calls whose POST has
  // not come ("HIGHEST N..."): the highest number it was asked room for,
  // then those of its calls still awaited. The others' POSTs came, and are
  // not sent again.
  listen(GOING, function (event) {
    var awaited = typeof event.detail === "string" ? event.detail.split(" ") : [];
    if (awaited.length > 0 && /^[0-9]+$/.test(awaited[0])) {
      var highest = Number(awaited[0]), still = create(null);
      for (var i = 1; i < awaited.length; ++i) still[awaited[i]] = true;
      for (var number in posted) {
        if (Number(number) <= highest && !still[number]) posted[number].again = false;
      }
    }
    leave();
  });
  listen("pageshow", function () { going = false; }, true);
  function send(type, detail) {
    var init = create(null);  // nothing of Object.prototype is asked
    init.detail = detail;
    dispatch(new Custom(type, init));
  }
  listen(READY, function () {
    if (ready) return;
    ready = true;
    var requests = queued;
    queued = [];
    for (var i = 0; i < requests.length; ++i) send(CALL, requests[i]);
  });
  // An answer comes as two events, the call's number, then the reply text
  // as it came (never joined to anything, so never copied). A listener of
  // the page on them may call again, and that call's answer may come at
  // once, inside them: the numbers wait on a stack, each reply takes the
  // latest.
  var answering = [];
  listen(REPLY_TO, function (event) {
    answering[answering.length] = typeof event.detail === "string" ? event.detail : null;
  });
  listen(REPLY, function (event) {
    if (answering.length === 0) return;
    var id = answering[answering.length - 1], text = event.detail;
    answering.length -= 1;
    var call = id === null ? undefined : waiting[id];
    if (typeof text !== "string" || call === undefined) return;
    delete waiting[id];
    try {
      call.resolve(call.raw ? parse(text) : settle(call.cmd, parse(text)));
    } catch (e) {
      call.reject(e);
    }
  });
  send(HELLO, "");
  function raw(data) {
    if (data instanceof AB) return new U8(data);
    if (isView(data)) return new U8(data.buffer, data.byteOffset, data.byteLength);
    return null;
  }
  function base64(bytes) {
    if (nativeBase64) return nativeBase64(bytes);
    var text = "";
    for (var i = 0; i < bytes.length; i += 32768) text += fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return toBase64(text);
  }
  function settle(cmd, answer) {
    if (hasOwn(answer, "fetch")) return fetchBytes(cmd, answer);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  // `payload`: bytes that go beside the arguments (a write's data). A call
  // with more bytes than smallBytes, or arguments of more than
  // bounds.messageArgs bytes of UTF-8, goes as the body of a request to the
  // application's own scheme (read and parsed off the UI's main thread).
  // Always answers a promise: what fails at once rejects it.
  function invoke(cmd, args, payload) {
    try {
      return call(cmd, args, payload);
    } catch (e) {
      return rejected(e);
    }
  }
  function call(cmd, args, payload) {
    var body = raw(args), extra = raw(payload);
    var argsText = body ? null : stringify(args === undefined ? {} : args);
    cmd = String(cmd);
    // Arguments the application would refuse are refused here, before they
    // are handed on.
    if (argsText !== null && !fitsUtf8(argsText, bounds.args)) {
      return rejected("the arguments of " + cmd + " are larger than " + bounds.args + " bytes");
    }
    var bytes = body || extra;
    // Once the page is going its bytes go as a message, which is delivered
    // as the page goes; arguments too long for a message still go by POST.
    var messageArgs = argsText === null || fitsUtf8(argsText, bounds.messageArgs);
    if ((bytes && bytes.length > smallBytes && !going) || !messageArgs) {
      return sendBytes(cmd, argsText, bytes, messageArgs);
    }
    // A going page's large bytes take a while to encode: the native side
    // learns their size first, so that it waits for them.
    if (going && bytes && bytes.length > smallBytes) announce(bytes.length);
    // Small bytes go as base64 text.
    return request(cmd, argsText, bytes ? base64(bytes) : null, null, false);
  }
  function announce(size) {
    request(goingCommand, "[" + size + "]", null, null, true).then(null, function () {});
  }
  // The request: "ID CMD ARGS BYTES\n" (the lengths of its parts, "-" for
  // one it lacks), or "ID CMD ARGS BYTES CALL\n" for a call sent again as
  // a message (CALL: the number its ask for room gave it), then the parts.
  // Answers the reply as it came when `raw`, else its outcome.
  function request(cmd, argsText, encoded, again, raw) {
    var id = String(next++);
    var text = id + " " + cmd.length + " " + (argsText === null ? "-" : argsText.length) + " " +
        (encoded === null ? "-" : encoded.length) + (again === null ? "" : " " + again) + "\n" + cmd +
        (argsText === null ? "" : argsText) + (encoded === null ? "" : encoded);
    return new Prom(function (resolve, reject) {
      var entry = create(null);
      entry.cmd = cmd;
      entry.raw = raw;
      entry.resolve = resolve;
      entry.reject = reject;
      waiting[id] = entry;
      if (ready) send(CALL, text);
      else queued[queued.length] = text;
    });
  }
  // A call with large bytes goes as the body of a request to the
  // application's own scheme, the bytes as they are: the arguments' text
  // (UTF-8), then the bytes. It first asks for room by a message, which
  // takes its place among the page's calls and is answered once the room
  // is there with a one-time ticket for the request. The call keeps its
  // bytes until it is answered: as the page goes, a call still unanswered
  // is sent again as a message (resend()), naming the number its ask gave
  // it. The native side takes each call once, by whichever way reaches it
  // first, and answers the other {"taken": true}: the call is answered by
  // the way that took it.
  var posted = create(null), nextPosted = 1;
  function sendBytes(cmd, argsText, bytes, messageArgs) {
    var number = nextPosted++;
    var text = argsText === null ? null : new Encoder().encode(argsText);
    return new Prom(function (resolve, reject) {
      var call = create(null);
      call.number = number;
      call.cmd = cmd;
      call.argsText = argsText;
      call.text = text;
      call.bytes = bytes;
      call.resolve = resolve;
      call.reject = reject;
      // Arguments too long for a message go by POST only.
      call.again = messageArgs;
      call.resent = false;
      call.ticket = null;
      call.post = null;
      call.message = null;
      call.posting = false;
      posted[number] = call;
      request(roomCommand, stringify([cmd, text === null ? null : text.length, bytes ? bytes.length : 0, number]),
              null, null, true).then(function (answer) {
        if (hasOwn(answer, "taken")) return;  // taken by the copy sent again
        if (!answer.ok) return outcome(call, "post", answer);
        call.ticket = String(answer.value);
        if (!call.resent || (call.message !== null && hasOwn(call.message, "taken"))) post(call);
      }, function () {
        outcome(call, "post", failed(cmd));
      });
    });
  }
  function failed(cmd) {
    var answer = create(null);
    answer.ok = false;
    answer.error = "the call " + cmd + " could not be sent";
    return answer;
  }
  function post(call) {
    call.posting = true;
    var headers = create(null), init = create(null), body = call.bytes, size = call.bytes ? call.bytes.length : 0;
    headers["X-Quorlin-Ticket"] = call.ticket;
    headers["X-Quorlin-Command"] = escape(call.cmd);
    // Arguments alone (too long for a message) have no bytes header.
    if (call.bytes) headers["X-Quorlin-Bytes-Length"] = String(size);
    if (call.text !== null) {
      body = call.text;
      if (call.bytes) {
        body = new U8(call.text.length + size);
        body.set(call.text, 0);
        body.set(call.bytes, call.text.length);
      }
      headers["X-Quorlin-Args-Length"] = String(call.text.length);
    }
    init.method = "POST";
    init.body = body;
    init.headers = headers;
    init.cache = "no-store";
    fetchOf(origin + "/__quorlin__/call", init).then(function (response) {
      if (!response.ok) throw null;
      return response.text();
    }).then(function (reply) {
      outcome(call, "post", parse(reply));
    }).then(null, function () {
      outcome(call, "post", failed(call.cmd));
      // A POST that failed on its way gives its call's place up (by its
      // ticket alone), so that the page's later calls go on.
      if (call.done && !call.resent) {
        request(roomCommand, stringify([call.ticket]), null, null, true).then(null, function () {});
      }
    });
  }
  // Sends again, as messages, the calls still unanswered, in the order
  // they were made.
  function resend() {
    for (var number in posted) {
      if (posted[number].again && !posted[number].resent) again(posted[number]);
    }
  }
  function again(call) {
    call.resent = true;
    if (call.bytes) announce(call.bytes.length);
    request(call.cmd, call.argsText, call.bytes ? base64(call.bytes) : null, call.number, true)
      .then(function (answer) {
        outcome(call, "message", answer);
      }, function () {
        outcome(call, "message", failed(call.cmd));
      });
  }
  // An answer of one way (`way`: "post" or "message"): the call is
  // answered by the way that took it.
  function outcome(call, way, answer) {
    if (call.done) return;
    call[way] = answer;
    var chosen = call.post;
    if (call.resent && call.message !== null && !hasOwn(call.message, "taken")) chosen = call.message;
    else if (call.resent && call.message === null) chosen = null;
    // The copy sent again was not taken and the ask's ticket came: the call
    // goes by its POST after all.
    if (chosen === null && call.message !== null && call.ticket !== null && !call.posting) post(call);
    if (chosen === null) return;
    call.done = true;
    delete posted[call.number];
    call.bytes = call.text = call.argsText = null;
    try {
      call.resolve(settle(call.cmd, chosen));
    } catch (e) {
      call.reject(e);
    }
  }
  // A byte answer waits once at the address the reply names.
  function fetchBytes(cmd, answer) {
    var gone = "the answer of " + String(cmd) + " could not be fetched";
    var init = create(null);
    init.cache = "no-store";
    return fetchOf(answer.fetch, init).then(function (response) {
      if (!response.ok) throw gone;
      return response.arrayBuffer();
    }, function () {
      throw gone;
    }).then(function (buffer) {
      return answer.text ? new Decoder("utf-8", { ignoreBOM: true }).decode(buffer) : new U8(buffer);
    });
  }
  function subscribe(handler) {
    if (typeof handler !== "function") throw new TypeError("handler must be a function");
    listeners.push(handler);
    return function () {
      var i = listeners.indexOf(handler);
      if (i >= 0) listeners.splice(i, 1);
    };
  }
  function deliver(event, payload) {
    listeners.slice().forEach(function (handler) {
      try { handler(event, payload); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__QUORLIN_IPC__", {
    value: Object.freeze({ invoke: invoke, subscribe: subscribe, deliver: deliver }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// Runs in the bridge's isolated world (kBridgeWorld), the only world that
// has the native side's message handler; page scripts cannot run there. It
// takes the transport's requests, measures them (the command and the
// arguments in bytes of UTF-8, counted without a copy; base64 by its
// length) and refuses what the application would refuse, with the same
// texts, before anything is posted; only the rest reaches the application's
// process. The key and the origin are its own, never the page's.
constexpr std::string_view kBridge = R"JS((function () {
  "use strict";
  if (window !== window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  var key = @KEY@, channel = @CHANNEL@, origin = window.location.origin;
  var CALL = channel + ":call", REPLY_TO = channel + ":reply-to", REPLY = channel + ":reply";
  var READY = channel + ":ready", HELLO = channel + ":hello";
  var post = handler.postMessage.bind(handler), stringify = JSON.stringify;
  @BOUNDS@
  function send(type, detail) { window.dispatchEvent(new CustomEvent(type, { detail: detail })); }
  function answer(id, reply) {
    send(REPLY_TO, id);
    send(REPLY, reply);
  }
  function refuse(id, error) { answer(id, stringify({ ok: false, error: error })); }
  // A length of the request's head: digits, or "-" for a part it lacks.
  function length(text, optional) {
    if (optional && text === "-") return -1;
    return /^(0|[1-9][0-9]{0,9})$/.test(text) ? Number(text) : NaN;
  }
  var number = /^[1-9][0-9]{0,14}$/;
  window.addEventListener(CALL, function (event) {
    var request = event.detail;
    if (typeof request !== "string") return;
    var head = request.slice(0, 96), end = head.indexOf("\n");
    var fields = end < 0 ? [] : head.slice(0, end).split(" ");
    if ((fields.length !== 4 && fields.length !== 5) || !number.test(fields[0])) return;
    var id = fields[0];
    // A call sent again as its page goes names the number its ask for room
    // gave it.
    if (fields.length === 5 && !number.test(fields[4])) return refuse(id, "the message could not be read");
    var commandChars = length(fields[1], false), argsChars = length(fields[2], true);
    var bytesChars = length(fields[3], true);
    if (commandChars !== commandChars || argsChars !== argsChars || bytesChars !== bytesChars ||
        end + 1 + commandChars + Math.max(argsChars, 0) + Math.max(bytesChars, 0) !== request.length) {
      return refuse(id, "the message could not be read");
    }
    var at = end + 1;
    var cmd = request.substr(at, Math.min(commandChars, bounds.command + 1));
    if (!fitsUtf8(cmd, bounds.command)) return refuse(id, "Command " + echo(cmd) + " not found");
    at += commandChars;
    // Arguments longer than the bound of all calls are refused with its
    // text; any others past what a message carries (the transport sends
    // those as a POST) with the message's.
    if (argsChars > bounds.args) return refuse(id, "the arguments of " + cmd + " are larger than " + bounds.args + " bytes");
    if (argsChars >= 0 && !fitsUtf8(request.substr(at, Math.min(argsChars, bounds.messageArgs + 1)), bounds.messageArgs)) {
      return refuse(id, "the arguments of " + cmd + " are larger than " + bounds.messageArgs + " bytes");
    }
    if (bytesChars > bounds.base64) {
      return refuse(id, "the byte body of " + cmd + " is larger than " + bounds.bytes + " bytes");
    }
    var message = { key: key, cmd: cmd, origin: origin };
    if (fields.length === 5) message.call = fields[4];
    if (argsChars >= 0) message.args = request.substr(at, argsChars);
    if (bytesChars >= 0) message.bytes = request.substr(at + Math.max(argsChars, 0), bytesChars);
    post(message).then(function (reply) {
      answer(id, reply);
    }, function () {
      refuse(id, "the call " + cmd + " could not be sent");
    });
  });
  window.addEventListener(HELLO, function () { send(READY, ""); });
  send(READY, "");
})();
)JS";

// Replaces every occurrence of `what`, resuming the search just past the inserted text, so a
// replacement is never scanned again. For "@A@-@A@" with "x", the first find is at 0 and the text
// becomes "x-@A@"; the search resumes at 1, and the second find at 2 gives "x-x".
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The loop ends because each later search starts past the text just inserted, and every
  // placeholder passed here is non-empty.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

// A fresh key per page load: 16 random bytes, hex-encoded into 32 characters, which the bridge
// script attaches to each message.
std::string new_page_key() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 only on success; any other result throws, so the zero-filled array never
  // becomes a key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  // The bytes are only viewed as chars to hand them to hex_encode; the string_view copies nothing.
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The page world's script receives only public values: the two reserved command names and the
// channel, each quoted by js_string so it lands as a JavaScript string literal, plus the bounds.
// No key is substituted.
std::string transport_script() {
  std::string script(kTransport);
  // The transport sends room asks and going announcements as ordinary requests under these two
  // names, through the same channel and bridge checks as the page's own calls.
  replace_all(script, "@ROOM_COMMAND@", js_string(kRoomCommand));
  replace_all(script, "@GOING_COMMAND@", js_string(kGoingCommand));
  // Each script builds its event names by appending ":call", ":reply", ":ready" and the rest to
  // this value, so both scripts must receive the same channel text.
  replace_all(script, "@CHANNEL@", js_string(kBridgeChannel));
  // Both templates use bounds and fitsUtf8 without defining them, and these come from the text put
  // in place of @BOUNDS@. That text is inserted unquoted, as statements.
  replace_all(script, "@BOUNDS@", bounds_script());
  return script;
}

// The same substitution as transport_script, plus the two values only the isolated world may hold:
// the handler name and the page key.
std::string bridge_script(std::string_view key) {
  std::string script(kBridge);
  // Inserted bare, not quoted: the template reads it as a property name in handlers.@HANDLER@, and
  // kBridgeHandler fits there as an identifier.
  replace_all(script, "@HANDLER@", kBridgeHandler);
  // The key is baked into the script text, so each new key from new_page_key needs a freshly built
  // script.
  replace_all(script, "@KEY@", js_string(key));
  // Must be the same channel as in transport_script; otherwise each script would listen for events
  // the other never sends.
  replace_all(script, "@CHANNEL@", js_string(kBridgeChannel));
  replace_all(script, "@BOUNDS@", bounds_script());
  return script;
}

// The detail is the highest number first, then each awaited number, space-separated: highest 7 and
// awaited {5, 6} give "7 5 6". The transport's GOING listener then marks its posted calls numbered
// up to 7, other than 5 and 6, as not to be sent again. It resends the rest that may go as
// messages.
std::string going_script(std::uint64_t highest, const std::vector<std::uint64_t>& awaited) {
  std::string detail = std::to_string(highest);
  // An empty `awaited` leaves just the highest number, which the transport still reads as the
  // first field.
  for (std::uint64_t number : awaited) detail += " " + std::to_string(number);
  // Dispatched on the window, which both worlds share, under the same "<channel>:going" name that
  // the transport builds as GOING. Both strings are JSON-quoted into the script.
  return "window.dispatchEvent(new CustomEvent(" + js_string(std::string(kBridgeChannel) + ":going") +
         ", {detail: " + js_string(detail) + "}));";
}

// Sent for the copy of a call that arrived second. ok is false, so settle would throw, but the
// transport checks taken first. It drops a room answer that carries taken without posting, and in
// outcome it falls back to the POST instead of choosing a message answer that carries taken.
std::string taken_reply_text(std::string_view command) {
  OrderedJson answer;
  answer["ok"] = false;
  answer["taken"] = true;
  answer["error"] = fmt::format("the call {} was taken by its other copy", command);
  // The command goes into the error text; error_handler_t::replace swaps invalid UTF-8 in it for
  // U+FFFD instead of letting dump throw.
  return answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Builds an immediately called function whose arguments are the origin and the event as string
// literals and the payload as given. The origin test runs in the page at the moment the script
// runs, so a frame navigated elsewhere, or a page without the transport, receives nothing.
std::string delivery_script(std::string_view origin, std::string_view event, std::string_view payload_json) {
  std::string script = "(function (o, e, p) { if (window.location.origin === o && window.__QUORLIN_IPC__) ";
  script += "window.__QUORLIN_IPC__.deliver(e, p); })(";
  script += js_string(origin);
  script += ", ";
  script += js_string(event);
  script += ", ";
  // payload_json is spliced in unquoted and must already be one JSON value, which JavaScript reads
  // as an expression. "null" delivers null, and a string must carry its own quotes.
  script += payload_json;
  script += ");";
  return script;
}

// The value lands under "value" when ok and under "error" otherwise. settle resolves the promise
// with the first and throws the second, so the error value is the rejection reason as it stands:
// reply_text(false, "no such file") rejects with that string.
std::string reply_text(bool ok, const OrderedJson& value) {
  OrderedJson answer;
  answer["ok"] = ok;
  // Only one of the two keys is ever set, so an answer never carries both value and error.
  answer[ok ? "value" : "error"] = value;
  return answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Wraps without parsing: "[1,2]" with ok true becomes {"ok":true,"value":[1,2]}. The text must
// already hold exactly one JSON value, since it is not checked. The result stays in the caller's
// own string.
void wrap_raw_reply(bool ok, std::string& json_text) {
  json_text.insert(0, ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":");
  json_text.push_back('}');
}

// The URL is own_origin(), kAnswerPath and the token joined, then JSON-quoted; the doubled braces
// are fmt's escapes for literal ones. `text` decides in fetchBytes whether the fetched body
// resolves as a UTF-8 string, with any BOM kept, or as a Uint8Array.
std::string byte_reply_text(std::string_view token, bool text) {
  return fmt::format(R"({{"ok":true,"fetch":{},"text":{}}})", js_string(own_origin() + std::string(kAnswerPath) + std::string(token)),
                     text ? "true" : "false");
}

// Strips the prefix and returns the rest unchecked: "/__quorlin__/answer/ab" gives "ab", and the
// bare prefix gives an empty token. Any other path, kCallPath included, gives nullopt.
std::optional<std::string> answer_token(std::string_view path) {
  if (!path.starts_with(kAnswerPath)) return std::nullopt;
  return std::string(path.substr(kAnswerPath.size()));
}

// A present `bytes` wins, and `args` is then ignored. A failure of either reader passes its error
// up unchanged, since that text is what the call is rejected with.
Result<CommandBody> decode_message_body(std::string_view command, std::optional<std::string_view> bytes,
                                        std::string_view args) {
  if (bytes) {
    Result<Bytes> decoded = read_byte_body(command, *bytes);
    if (!decoded) return fail(std::move(decoded).error());
    // The Result is built holding an empty Bytes alternative, and the decoded buffer is then
    // swapped into it in place.
    Result<CommandBody> body = CommandBody(std::in_place_type<Bytes>);
    std::get<Bytes>(*body).swap(*decoded);
    return body;
  }
  Result<JsonArgs> parsed = read_args(command, args);
  if (!parsed) return fail(std::move(parsed).error());
  return CommandBody(std::move(parsed).value());
}

// Accepts a URL only when it parses, its scheme and hostname match the application's own, and it
// carries no credentials. Port, path and query are not checked, and an unparsable URL counts as
// not the application's own.
bool is_own_scheme_page(std::string_view url) {
  auto page = url::Url::parse(url);
  return page && page->scheme() == kAppScheme && page->hostname() == kLoopbackHost && !page->has_credentials();
}

// Scheme, "://" and host, with no port or trailing slash; byte_reply_text builds its answer URLs
// on this text.
std::string own_origin() { return std::string(kAppScheme) + "://" + std::string(kLoopbackHost); }

}  // namespace quorlin::platform::gtk
