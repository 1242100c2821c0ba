// The yardstick of the start-up benchmark: the smallest WebKitGTK program
// that shows the same page (the embedded placeholder interface, served under
// the same scheme) and reports when the page's first script calls home.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "assets/web_assets.h"
#include "minimal_program.h"

namespace {

// Each request gets the asset at its path, with an empty path or "/" served as "/index.html". An
// unknown path is answered with a G_IO_ERROR_NOT_FOUND error rather than a body. The type depends
// only on the suffix: ".js" gets text/javascript and every other path gets text/html.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto body = quorlin::assets::web_assets().get(path);
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = path.ends_with(".js") ? "text/javascript" : "text/html";
  // The asset is moved into a heap string because finish_request takes it over and deletes it when
  // WebKit releases the bytes.
  auto* owned = new std::string(std::move(*body));
  quorlin::bench::finish_request(request, owned, type);
}

// The message's value is ignored. Every "quorlin" message prints the same line, so each invoke the
// page makes adds one line.
void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::printf("first page script\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitUserContentManager* content = quorlin::bench::minimal_content(G_CALLBACK(on_message));
  // Injected into the top frame at document start, so window.__QUORLIN_IPC__ exists before any
  // page script runs. invoke only posts the command and resolves to null, so the page's first call
  // is enough to produce the report.
  WebKitUserScript* script = webkit_user_script_new(
      "window.__QUORLIN_IPC__ = {invoke: function (cmd) {"
      " window.webkit.messageHandlers.quorlin.postMessage(cmd); return Promise.resolve(null); }};",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference, so the local one is dropped here.
  webkit_user_script_unref(script);
  auto [window, view] = quorlin::bench::minimal_window(serve, content, 1400, 900);
  // Closing the window ends gtk_main, and with it the program.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "quorlin-app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
