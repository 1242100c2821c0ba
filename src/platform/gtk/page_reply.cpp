/*
 * Hands a call's answer to the page along one of two paths: a string value returned through the
 * script message's reply, made in the page's JavaScript context, or a JSON body that finishes a
 * request to the application's own scheme. answer_on_main wraps the text and its memory lease in
 * an Answer and passes it through deliver_answer on the default main context, where give runs. The
 * destructor also moves its releases to the main context. SpareAnswer builds its refusal before it
 * is needed, so send only hands over a pointer.
 */
#include "platform/gtk/page_reply.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "platform/gtk/page_bridge.h"

namespace quorlin::platform::gtk {

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(out, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(out, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
}

void ReplyHandle::give(std::string text) {
  // The first give wins and later ones return at once; `finished` also tells the destructor
  // whether a scheme request still needs finishing.
  if (finished) return;
  finished = true;
  if (reply != nullptr) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return;
  }
  // The text moves to the heap so GBytes can point at its characters without copying them; the
  // free function deletes the string when the last reference to the bytes goes.
  auto* body = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  finish_with_bytes(request, bytes, "application/json");
  g_bytes_unref(bytes);
}

ReplyHandle::~ReplyHandle() {
  // The pointers are copied into a heap Refs because this handle is gone by the time the main
  // context runs the callback, which owns and deletes Refs.
  struct Refs {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    WebKitURISchemeRequest* request;
    bool finished;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* refs = static_cast<Refs*>(data);
        if (refs->reply != nullptr) webkit_script_message_reply_unref(refs->reply);
        if (refs->context != nullptr) g_object_unref(refs->context);
        if (refs->request != nullptr) {
          // A scheme request nobody answered is finished with G_IO_ERROR_CANCELLED before its
          // reference is dropped.
          if (!refs->finished) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the call was not answered");
            webkit_uri_scheme_request_finish_error(refs->request, error);
            g_error_free(error);
          }
          g_object_unref(refs->request);
        }
        delete refs;
        return G_SOURCE_REMOVE;
      },
      new Refs{reply, context, request, finished});
}

gboolean deliver_answer(gpointer data) {
  // Taking ownership here frees the Answer, and releases its lease, only after give has returned.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  answer->handle->give(std::move(answer->text));
  return G_SOURCE_REMOVE;
}

void answer_on_main(std::shared_ptr<ReplyHandle> handle, std::string text, MemoryBudget::Lease lease) {
  auto answer = std::make_unique<Answer>(Answer{std::move(handle), std::move(text), std::move(lease)});
  // release passes ownership to deliver_answer, which takes it back into a unique_ptr.
  g_main_context_invoke(nullptr, &deliver_answer, answer.release());
}

SpareAnswer::SpareAnswer(std::shared_ptr<ReplyHandle> handle, const std::string& command)
    : ready_(std::make_unique<Answer>(
          Answer{std::move(handle), reply_text(false, fmt::format("not enough memory to answer {}", command)), {}})) {}

}  // namespace quorlin::platform::gtk
