// What the benchmarks' minimal WebKitGTK programs share: a web view in a
// window, its context serving the quorlin-app scheme (secure and
// CORS-enabled) and its page's "quorlin" messages handed to the program.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace quorlin::bench {

// Answers `request` with `body`, which it takes over, as `type`.
inline void finish_request(WebKitURISchemeRequest* request, std::string* body, const char* type) {
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A content manager whose page's "quorlin" messages go to `on_message`; the
// program adds its own scripts to it before building the view.
inline WebKitUserContentManager* minimal_content(GCallback on_message) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "quorlin");
  g_signal_connect(content, "script-message-received::quorlin", on_message, nullptr);
  return content;
}

struct MinimalWindow {
  GtkWidget* window;
  WebKitWebView* view;
};

// A `width` x `height` window holding a view of `content`, whose context
// answers quorlin-app requests with `serve`; loaded and shown by the caller.
inline MinimalWindow minimal_window(WebKitURISchemeRequestCallback serve, WebKitUserContentManager* content,
                                    int width, int height) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "quorlin-app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorlin-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorlin-app");
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  return {window, WEBKIT_WEB_VIEW(view)};
}

}  // namespace quorlin::bench
