#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>

#include "platform/app.h"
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

// At most gtk::kEchoChars bytes of a page's text, for a refusal.
std::string echo(std::string_view text) {
  if (text.size() <= gtk::kEchoChars) return std::string(text);
  return std::string(text.substr(0, gtk::kEchoChars)) + "\u2026";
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
  const PageUrl page = view != nullptr ? view->page_url() : PageUrl();
  const std::string_view command_text = escaped != nullptr ? escaped : "";
  const bool admitted = view != nullptr && !view->shown_key.empty() && key != nullptr && view->shown_key == key &&
                        method != nullptr && std::string_view(method) == "POST" && gtk::is_own_scheme_page(page.text()) &&
                        !command_text.empty();
  if (!admitted) {
    handle->give(gtk::reply_text(false, fmt::format("Command {} not allowed by ACL", echo(command_text))));
    return;
  }
  std::string command;
  if (command_text.size() <= gtk::kMaxCommandChars * 3) {
    if (char *unescaped = g_uri_unescape_string(escaped, nullptr)) {
      command = unescaped;
      g_free(unescaped);
    }
  }
  if (command.empty() || command.size() > gtk::kMaxCommandChars) {
    handle->give(gtk::reply_text(false, fmt::format("Command {} not found", echo(command_text))));
    return;
  }
  const char *args_header = header(gtk::kArgsLengthHeader);
  const auto args_size = declared_length(args_header, kArgsMaxBytes);
  const auto bytes_size = declared_length(header(gtk::kBytesLengthHeader), kByteBodyMaxBytes);
  if (args_header != nullptr && !args_size) {
    handle->give(
        gtk::reply_text(false, fmt::format("the arguments of {} are larger than {} bytes", command, kArgsMaxBytes)));
    return;
  }
  if (!bytes_size) {
    handle->give(
        gtk::reply_text(false, fmt::format("the byte body of {} is larger than {} bytes", command, kByteBodyMaxBytes)));
    return;
  }
  GInputStream *stream = webkit_uri_scheme_request_get_http_body(request);
  GInputStream *empty = stream == nullptr ? g_memory_input_stream_new() : nullptr;
  const bool with_args = args_size.has_value();
  gtk::read_call_body(
      stream != nullptr ? stream : empty, command, page_turn(WebviewInfo{view->label, view->label, {}}),
      args_size.value_or(0), *bytes_size,
      [&backend, handle, command, label = view->label, page, with_args](Result<gtk::CallBody> read) {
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
        if (!with_args) {
          FrontDoor::dispatch(still, handle, command, page, CommandBody(std::move(body.bytes)), std::move(body.memory),
                              nullptr);
          return;
        }
        auto args = read_args(command, body.args);
        std::string().swap(body.args);
        if (!args) {
          handle->give(gtk::reply_text(false, args.error()));
          return;
        }
        FrontDoor::dispatch(still, handle, command, page, CommandBody(std::move(args).value()), std::move(body.memory),
                            std::make_shared<const Bytes>(std::move(body.bytes)));
      });
  if (empty != nullptr) g_object_unref(empty);
}

}  // namespace quorlin::platform
