// The yardstick of the read benchmark: the smallest WebKitGTK program that
// hands a file to a page, read into memory and served under the same custom
// scheme, fetched by the page with a plain fetch. Prints "read SECONDS
// LENGTH" (the page's own time from the fetch to the Uint8Array) and then
// keeps running until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string g_file;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string* body = nullptr;
  const char* type = "text/html";
  if (path == "/file") {
    std::ifstream in(g_file, std::ios::binary | std::ios::ate);
    body = new std::string(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(body->data(), static_cast<std::streamsize>(body->size()));
    type = "application/octet-stream";
  } else {
    body = new std::string(
        "<!doctype html><script>const start = performance.now();"
        "fetch('/file').then((r) => r.arrayBuffer()).then((b) => { const bytes = new Uint8Array(b);"
        " window.webkit.messageHandlers.quorlin.postMessage('read ' + ((performance.now() - start) / 1000).toFixed(3)"
        " + ' ' + bytes.length); });"
        "</script>");
  }
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page posts "read SECONDS LENGTH" (in this API version the signal
// carries a WebKitJavascriptResult).
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_minimal_fetch FILE\n");
    return 2;
  }
  g_file = argv[1];
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "quorlin-app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorlin-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorlin-app");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "quorlin");
  g_signal_connect(content, "script-message-received::quorlin", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorlin-app://localhost/read.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
