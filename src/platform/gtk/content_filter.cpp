/*
 * Loads a compiled WebKit content filter from a store in a directory, or compiles and saves it
 * when missing. The stored identifier joins the filter's name with a digest of its source. So an
 * unchanged source finds its earlier compile, and a changed one is saved under a new identifier,
 * after which the name's other identifiers are removed. Each asynchronous store call gets a stack
 * Outcome that its callback fills, and the code blocks on it by iterating the default main
 * context.
 */
#include "platform/gtk/content_filter.h"

#include <webkit2/webkit2.h>

#include <vector>

#include <fmt/format.h>

namespace quorlin::platform::gtk {

namespace {

// One store call's outcome; the call's callback fills it in.
struct Outcome {
  // Set last, by take(), so wait() returns only after the callback has filled the other fields.
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  std::vector<std::string> identifiers;
  std::string error;

  // Copies the message and frees the error; a null error leaves `error` empty but still marks the
  // call done.
  void take(GError* e) {
    if (e) {
      error = e->message;
      g_error_free(e);
    }
    done = true;
  }
  // Must not return early: the callback holds a pointer to this Outcome on the caller's stack.
  void wait() const {
    while (!done) g_main_context_iteration(nullptr, TRUE);
  }
};

WebKitUserContentFilterStore* store_of(GObject* object) { return WEBKIT_USER_CONTENT_FILTER_STORE(object); }

// The stored identifier of this version of the filter.
std::string identifier_of(const std::string& name, std::string_view source) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(source.data()),
                                              source.size());
  // SHA-256 gives 64 hex characters; 32 are kept, so name "ads" yields "ads-" followed by 32 hex
  // characters.
  std::string id = fmt::format("{}-{}", name, std::string_view(digest).substr(0, 32));
  g_free(digest);
  return id;
}

WebKitUserContentFilter* load(WebKitUserContentFilterStore* store, const std::string& id) {
  Outcome out;
  webkit_user_content_filter_store_load(
      store, id.c_str(), nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        o->filter = webkit_user_content_filter_store_load_finish(store_of(object), result, &error);
        o->take(error);
      },
      &out);
  out.wait();
  // Null when nothing is stored under `id`; the error text is dropped, since the caller then
  // compiles.
  return out.filter;
}

// Removes the other stored versions of the filter `name`.
void remove_other_versions(WebKitUserContentFilterStore* store, const std::string& name, const std::string& keep) {
  Outcome listed;
  webkit_user_content_filter_store_fetch_identifiers(
      store, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        if (gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(store_of(object), result)) {
          for (gchar** id = ids; *id; ++id) o->identifiers.emplace_back(*id);
          g_strfreev(ids);
        }
        // Called even when the list is null, so wait() still ends.
        o->take(nullptr);
      },
      &listed);
  listed.wait();
  const std::string prefix = name + "-";
  for (const std::string& id : listed.identifiers) {
    // Skips the identifier just saved and any not starting with the name and a dash.
    if (id == keep || id.rfind(prefix, 0) != 0) continue;
    Outcome removed;
    webkit_user_content_filter_store_remove(
        store, id.c_str(), nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          webkit_user_content_filter_store_remove_finish(store_of(object), result, &error);
          static_cast<Outcome*>(data)->take(error);
        },
        &removed);
    removed.wait();
  }
}

}  // namespace

Result<ContentFilter> load_or_compile_content_filter(const std::filesystem::path& dir, const std::string& name,
                                                     std::string_view source) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  const std::string id = identifier_of(name, source);
  ContentFilter out;
  // A stored filter returns with `compiled` false.
  out.filter = load(store, id);
  if (out.filter) {
    g_object_unref(store);
    return out;
  }
  GBytes* bytes = g_bytes_new(source.data(), source.size());
  Outcome saved;
  webkit_user_content_filter_store_save(
      store, id.c_str(), bytes, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        o->filter = webkit_user_content_filter_store_save_finish(store_of(object), result, &error);
        o->take(error);
      },
      &saved);
  saved.wait();
  g_bytes_unref(bytes);
  // Older versions are removed only after a successful save, so a failed compile leaves them
  // stored.
  if (saved.filter) remove_other_versions(store, name, id);
  g_object_unref(store);
  if (!saved.filter) return fail(saved.error.empty() ? std::string("unknown error") : saved.error);
  out.filter = saved.filter;
  out.compiled = true;
  return out;
}

}  // namespace quorlin::platform::gtk
