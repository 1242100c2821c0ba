// The yardstick of the write benchmark: the smallest WebKitGTK program that
// takes 64 MiB from a page, posted with a plain fetch to its custom scheme,
// read from the request's body on the main thread and written to a file. The
// page also fetches a small resource every 50 ms and keeps its longest
// wait; a 10 ms source on the main thread keeps its longest stall. Prints
// "write SECONDS STALL_MS WAIT_MS LENGTH" and then keeps running until it is
// ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "minimal_program.h"

namespace {

std::string g_file;
gint64 g_last_tick = 0;
gint64 g_stall = 0;
unsigned long long g_length = 0;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string* body = nullptr;
  if (path == "/write") {
    std::string bytes;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char chunk[1 << 16];
      gssize n = 0;
      while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
      }
    }
    std::ofstream(g_file, std::ios::binary | std::ios::trunc) << bytes;
    g_length = bytes.size();
    body = new std::string("ok");
  } else if (path == "/ping") {
    body = new std::string("pong");
  } else {
    body = new std::string(
        "<!doctype html><script>"
        "const bytes = new Uint8Array(64 * 1024 * 1024);"
        "for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;"
        "let longest = 0, watching = true;"
        "(async () => { while (watching) { const s = performance.now(); await (await fetch('/ping', {cache: 'no-store'})).text();"
        " longest = Math.max(longest, performance.now() - s); await new Promise((r) => setTimeout(r, 50)); } })();"
        "setTimeout(async () => { window.webkit.messageHandlers.quorlin.postMessage('start');"
        " const start = performance.now();"
        " await (await fetch('/write', {method: 'POST', body: bytes})).text();"
        " const seconds = (performance.now() - start) / 1000;"
        " await new Promise((r) => setTimeout(r, 1000)); watching = false;"
        " window.webkit.messageHandlers.quorlin.postMessage(seconds.toFixed(3) + ' ' + longest.toFixed(1)); }, 500);"
        "</script>");
  }
  quorlin::bench::finish_request(request, body, "text/html");
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (std::string(text) == "start") {  // the stall is counted from the write on
    g_stall = 0;
    g_last_tick = 0;
    g_free(text);
    return;
  }
  double seconds = 0, waited = 0;
  std::sscanf(text, "%lf %lf", &seconds, &waited);
  std::printf("write %.3f %.1f %.1f %llu\n", seconds, static_cast<double>(g_stall) / 1000.0, waited, g_length);
  std::fflush(stdout);
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_minimal_upload FILE\n");
    return 2;
  }
  g_file = argv[1];
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitUserContentManager* content = quorlin::bench::minimal_content(G_CALLBACK(on_message));
  auto [window, view] = quorlin::bench::minimal_window(serve, content, 640, 480);
  g_timeout_add(10, [](gpointer) -> gboolean {
    const gint64 now = g_get_monotonic_time();
    if (g_last_tick != 0) g_stall = std::max(g_stall, now - g_last_tick);
    g_last_tick = now;
    return G_SOURCE_CONTINUE;
  }, nullptr);
  webkit_web_view_load_uri(view, "quorlin-app://localhost/write.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
