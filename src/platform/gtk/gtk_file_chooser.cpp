/*
 * Opens a GtkFileChooserNative set up from a FileChooserRequest and returns the chosen paths
 * through a callback. choose_files maps the request's action, start path and filters onto the
 * chooser, then shows it. The chooser's one reference, and a heap Pending holding `done`, are both
 * released in on_response. Names are read only on accept, so every other response yields an empty
 * list.
 */
#include "platform/gtk/gtk_file_chooser.h"

#include <gtk/gtk.h>

namespace quorlin::platform::gtk {

namespace {

struct Pending {
  std::function<void(std::vector<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = names; l; l = l->next) {
      chosen.emplace_back(static_cast<const char*>(l->data));
      // gtk_file_chooser_get_filenames hands over both the strings and the list, so each is freed
      // here.
      g_free(l->data);
    }
    g_slist_free(names);
  }
  // Moved out first so it outlives the Pending, and is called only after the chooser's reference
  // has been dropped.
  auto done = std::move(pending->done);
  delete pending;
  // Drops the reference gtk_file_chooser_native_new returned.
  g_object_unref(dialog);
  if (done) done(std::move(chosen));
}

}  // namespace

void choose_files(const FileChooserRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) {
  using Action = FileChooserRequest::Action;
  const GtkFileChooserAction action = request.action == Action::kSave           ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.action == Action::kSelectFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.c_str(), request.parent, action, request.action == Action::kSave ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // `multiple` is ignored when saving.
  gtk_file_chooser_set_select_multiple(chooser, request.action != Action::kSave && request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.action == Action::kSave) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.start.empty()) {
    // A folder to start in, or (when saving) a suggested file in its folder.
    if (g_file_test(request.start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, request.start.c_str());
    } else if (request.action == Action::kSave) {
      // When saving to a path that is not a folder, for example "/tmp/out/report.pdf", the folder
      // /tmp/out is set only if it exists, and report.pdf is always proposed as the name.
      gchar* dir = g_path_get_dirname(request.start.c_str());
      gchar* base = g_path_get_basename(request.start.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      // When opening or choosing a folder from a file path, that file is selected in its folder.
      gtk_file_chooser_set_filename(chooser, request.start.c_str());
    }
  }
  for (const auto& [name, extensions] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) {
      // "*" is added as it stands, matching every name, including names without a dot.
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Case-insensitive: "*.[pP][dD][fF]".
      std::string pattern = "*.";
      // Only ASCII letters are bracketed; other characters are copied, so "mp3" becomes
      // "*.[mM][pP]3".
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Modal only when it has a parent window to block.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), request.parent != nullptr);
  // The Pending is freed in on_response.
  g_signal_connect(native, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace quorlin::platform::gtk
