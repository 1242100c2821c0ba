#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/app.h"
#include "platform/bridge_bounds.h"
#include "platform/gtk/body_reader.h"
#include "platform/gtk/gtk_view.h"
#include "platform/gtk/page_bridge.h"

namespace quorlin::platform {

using gtk::ReplyHandle;
namespace {

// A length a page declares in a header: digits only, at most `limit`.
std::optional<std::size_t> declared_length(const char *text, std::size_t limit) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 12) return std::nullopt;
  std::size_t n = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(*c - '0');
  }
  if (n > limit) return std::nullopt;
  return n;
}

// The start of a URI-escaped command, unescaped, enough for echo() to
// repeat it as it would the whole (the escaped text when it cannot be
// unescaped).
std::string command_head(std::string_view escaped) {
  std::size_t end = std::min(escaped.size(), (kEchoBytes + 2) * 3);
  // Never inside an escape: a '%' among the last two kept ends the head.
  if (end < escaped.size() && escaped[end - 1] == '%') {
    end -= 1;
  } else if (end < escaped.size() && escaped[end - 2] == '%') {
    end -= 2;
  }
  char *unescaped = g_uri_unescape_segment(escaped.data(), escaped.data() + end, nullptr);
  if (unescaped == nullptr) return std::string(escaped.substr(0, end));
  std::string out = unescaped;
  g_free(unescaped);
  return out;
}

}  // namespace

// A call that carries bytes, posted to the application's own scheme by the
// page's transport. The page is the web view's, never the request's word;
// its key is checked before anything else is read, and the body is read
// off the main thread into the call's own lease.
void GtkWindowBackend::CallPost::serve(GtkWindowBackend &backend, WebKitURISchemeRequest *request) {
  auto handle = std::make_shared<ReplyHandle>(request);
  WebKitWebView *web = webkit_uri_scheme_request_get_web_view(request);
  View *view = nullptr;
  for (auto &[label, v] : backend.windows_) {
    if (v->web == web) view = v.get();
  }
  SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [headers](const char *name) -> const char * {
    return headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  };
  const char *method = webkit_uri_scheme_request_get_http_method(request);
  const char *key = header(gtk::kKeyHeader);
  const char *escaped = header(gtk::kCommandHeader);
  const char *uri = view != nullptr ? webkit_web_view_get_uri(view->web) : nullptr;
  std::string page = uri != nullptr ? uri : "";
  const std::string_view command_text = escaped != nullptr ? escaped : "";
  const bool admitted = view != nullptr && !view->shown_key.empty() && key != nullptr && view->shown_key == key &&
                        method != nullptr && std::string_view(method) == "POST" && gtk::is_own_scheme_page(page) &&
                        !command_text.empty();
  if (!admitted) {
    handle->give(gtk::reply_text(false, command_not_allowed(command_head(command_text))));
    return;
  }
  std::string command;
  if (command_text.size() <= kCommandMaxBytes * 3) {
    if (char *unescaped = g_uri_unescape_string(escaped, nullptr)) {
      command = unescaped;
      g_free(unescaped);
    }
  }
  if (command.empty() || command.size() > kCommandMaxBytes) {
    handle->give(gtk::reply_text(false, command_not_found(command_head(command_text))));
    return;
  }
  // Arguments, bytes, or both (a body of arguments alone is the transport's
  // way for arguments larger than a message carries).
  const char *args_header = header(gtk::kArgsLengthHeader);
  const char *bytes_header = header(gtk::kBytesLengthHeader);
  const auto args_size = declared_length(args_header, kArgsMaxBytes);
  const auto bytes_size = declared_length(bytes_header, kByteBodyMaxBytes);
  if (args_header != nullptr && !args_size) {
    handle->give(gtk::reply_text(false, args_too_large(command)));
    return;
  }
  if ((bytes_header != nullptr || args_header == nullptr) && !bytes_size) {
    handle->give(gtk::reply_text(false, byte_body_too_large(command)));
    return;
  }
  GInputStream *stream = webkit_uri_scheme_request_get_http_body(request);
  GInputStream *empty = stream == nullptr ? g_memory_input_stream_new() : nullptr;
  const bool with_bytes = bytes_header != nullptr;
  gtk::read_call_body(
      stream != nullptr ? stream : empty, command, page_turn(WebviewInfo{view->label, view->label, {}}), args_size,
      bytes_size.value_or(0),
      [&backend, handle, command, label = view->label, page, with_bytes](Result<gtk::CallBody> read) {
        // A call the page made as it went (a draft saved on leaving) still
        // runs while its window lives; only its answer finds no page.
        View *still = backend.find(label);
        if (still == nullptr) {
          handle->give(gtk::reply_text(false, fmt::format("the page that called {} has gone", command)));
          return;
        }
        if (!read) {
          handle->give(gtk::reply_text(false, read.error()));
          return;
        }
        gtk::CallBody body = std::move(read).value();
        if (!body.args) {
          FrontDoor::dispatch(still, handle, command, page, CommandBody(std::move(body.bytes)), std::move(body.memory),
                              nullptr);
          return;
        }
        FrontDoor::dispatch(still, handle, command, page, CommandBody(std::move(*body.args)), std::move(body.memory),
                            with_bytes ? std::make_shared<const Bytes>(std::move(body.bytes)) : nullptr);
      });
  // The reader holds its own reference: the stream (and the body it holds)
  // goes once it has been read.
  if (stream != nullptr) g_object_unref(stream);
  if (empty != nullptr) g_object_unref(empty);
}

}  // namespace quorlin::platform
