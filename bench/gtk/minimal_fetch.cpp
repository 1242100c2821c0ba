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

#include "minimal_program.h"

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
  quorlin::bench::finish_request(request, body, type);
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
  WebKitUserContentManager* content = quorlin::bench::minimal_content(G_CALLBACK(on_message));
  auto [window, view] = quorlin::bench::minimal_window(serve, content, 640, 480);
  webkit_web_view_load_uri(view, "quorlin-app://localhost/read.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
