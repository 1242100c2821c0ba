// Driving the GLib main context from a test's own thread: pump until a
// condition holds (bounded, so that a fault fails instead of hanging), and
// evaluate scripts in a web view.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorlin::testing {

template <class Done>
bool pump_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source keeps the blocking iteration from waiting forever.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs `body` as the body of an async function in the page's top frame (in
// the script world `world`, the page's own by default) and answers its
// result as JSON (null for undefined; nullopt on a failure, or when it has
// not finished within `limit`).
inline std::optional<nlohmann::json> run_in_page(WebKitWebView* view, const std::string& body,
                                                 std::chrono::seconds limit = std::chrono::seconds(60),
                                                 const char* world = nullptr) {
  struct Outcome {
    bool done = false;
    std::optional<nlohmann::json> value;
  };
  // Shared with the callback, which may come after the limit (a page that
  // never returns answers when its web process ends).
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> owned(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* out = owned->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          out->value = json ? nlohmann::json::parse(json) : nlohmann::json(nullptr);
          g_free(json);
          g_object_unref(value);
        } else if (error) {
          g_printerr("script failed: %s\n", error->message);
          g_error_free(error);
        }
        out->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  pump_until([&] { return outcome->done; }, limit);
  return outcome->value;
}

}  // namespace quorlin::testing
