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
      g_free(l->data);
    }
    g_slist_free(names);
  }
  auto done = std::move(pending->done);
  delete pending;
  g_object_unref(dialog);
  if (done) done(std::move(chosen));
}

}  // namespace

void choose_files(const FileChooserRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), request.parent,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& [name, extensions] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) {
      // Case-insensitive: "*.[pP][dD][fF]".
      std::string pattern = "*.";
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
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), request.parent != nullptr);
  g_signal_connect(native, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace quorlin::platform::gtk
