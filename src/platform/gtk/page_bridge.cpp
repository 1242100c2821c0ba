#include "platform/gtk/page_bridge.h"

#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <fmt/format.h>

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

constexpr std::string_view kTransport = R"JS((function () {
  "use strict";
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, "__QUORLIN_IPC__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  var key = @KEY@;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse;
  var isView = ArrayBuffer.isView, U8 = Uint8Array, AB = ArrayBuffer;
  var fetchOf = window.fetch.bind(window), Decoder = TextDecoder, Encoder = TextEncoder;
  var escape = encodeURIComponent, smallBytes = 65536, maxArgs = @MAX_ARGS@;
  var fromCharCode = String.fromCharCode, toBase64 = window.btoa;
  var origin = window.location.origin;
  var listeners = [];
  function raw(data) {
    if (data instanceof AB) return new U8(data);
    if (isView(data)) return new U8(data.buffer, data.byteOffset, data.byteLength);
    return null;
  }
  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 32768) text += fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return toBase64(text);
  }
  function settle(cmd, answer) {
    if (answer.fetch !== undefined) return fetchBytes(cmd, answer);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  // `payload`: bytes that go beside the arguments (a write's data). A call
  // with bytes goes as the body of a request to the application's own
  // scheme, the bytes as they are: the arguments' text, then the bytes.
  function invoke(cmd, args, payload) {
    var body = raw(args), extra = raw(payload);
    var argsText = body ? null : stringify(args === undefined ? {} : args);
    // Arguments the application would refuse are refused here, before the
    // message channel copies them into the application's process.
    if (argsText !== null && argsText.length > maxArgs) {
      return Promise.reject("the arguments of " + String(cmd) + " are larger than " + maxArgs + " bytes");
    }
    var bytes = body || extra;
    if (bytes && bytes.length > smallBytes) return sendBytes(String(cmd), argsText, bytes);
    var message = { key: key, cmd: String(cmd), origin: origin };
    if (argsText !== null) message.args = argsText;
    // Small bytes go in the message itself, as base64 (typed arrays do not
    // survive the message channel); a message also reaches the application
    // while the page is going away.
    if (bytes) message.bytes = base64(bytes);
    return post(message).then(function (reply) {
      return settle(cmd, parse(reply));
    });
  }
  function sendBytes(cmd, argsText, bytes) {
    var headers = { "X-Quorlin-Key": key, "X-Quorlin-Command": escape(cmd), "X-Quorlin-Bytes-Length": String(bytes.length) };
    var body = bytes;
    if (argsText !== null) {
      var text = new Encoder().encode(argsText);
      body = new U8(text.length + bytes.length);
      body.set(text, 0);
      body.set(bytes, text.length);
      headers["X-Quorlin-Args-Length"] = String(text.length);
    }
    var gone = "the call " + cmd + " could not be sent";
    return fetchOf(origin + "/__quorlin__/call", { method: "POST", body: body, headers: headers, cache: "no-store" })
      .then(function (response) {
        if (!response.ok) throw gone;
        return response.text();
      }, function () {
        throw gone;
      }).then(function (reply) {
        return settle(cmd, parse(reply));
      });
  }
  // A byte answer waits once at the address the reply names.
  function fetchBytes(cmd, answer) {
    var gone = "the answer of " + String(cmd) + " could not be fetched";
    return fetchOf(answer.fetch, { cache: "no-store" }).then(function (response) {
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

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string new_page_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string transport_script(std::string_view key) {
  std::string script(kTransport);
  replace_all(script, "@HANDLER@", kBridgeHandler);
  replace_all(script, "@KEY@", js_string(key));
  replace_all(script, "@MAX_ARGS@", std::to_string(kArgsMaxBytes));
  return script;
}

std::string delivery_script(std::string_view origin, std::string_view event, std::string_view payload_json) {
  std::string script = "(function (o, e, p) { if (window.location.origin === o && window.__QUORLIN_IPC__) ";
  script += "window.__QUORLIN_IPC__.deliver(e, p); })(";
  script += js_string(origin);
  script += ", ";
  script += js_string(event);
  script += ", ";
  script += payload_json;
  script += ");";
  return script;
}

std::string reply_text(bool ok, const OrderedJson& value) {
  OrderedJson answer;
  answer["ok"] = ok;
  answer[ok ? "value" : "error"] = value;
  return answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void wrap_raw_reply(bool ok, std::string& json_text) {
  json_text.insert(0, ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":");
  json_text.push_back('}');
}

std::string byte_reply_text(std::string_view token, bool text) {
  return fmt::format(R"({{"ok":true,"fetch":{},"text":{}}})", js_string(own_origin() + std::string(kAnswerPath) + std::string(token)),
                     text ? "true" : "false");
}

std::optional<std::string> answer_token(std::string_view path) {
  if (!path.starts_with(kAnswerPath)) return std::nullopt;
  return std::string(path.substr(kAnswerPath.size()));
}

Result<CommandBody> decode_message_body(std::string_view command, std::optional<std::string_view> bytes,
                                        std::string_view args) {
  if (bytes) {
    Result<Bytes> decoded = read_byte_body(command, *bytes);
    if (!decoded) return fail(std::move(decoded).error());
    Result<CommandBody> body = CommandBody(std::in_place_type<Bytes>);
    std::get<Bytes>(*body).swap(*decoded);
    return body;
  }
  Result<JsonArgs> parsed = read_args(command, args);
  if (!parsed) return fail(std::move(parsed).error());
  return CommandBody(std::move(parsed).value());
}

bool is_own_scheme_page(std::string_view url) {
  auto page = url::Url::parse(url);
  return page && page->scheme() == kAppScheme && page->hostname() == kLoopbackHost && !page->has_credentials();
}

std::string own_origin() { return std::string(kAppScheme) + "://" + std::string(kLoopbackHost); }

}  // namespace quorlin::platform::gtk
