/*
 * Shows GTK message dialogs built from MessageDialog and hands the user's answer to the runtime.
 * show_message moves everything into a job that the loop runs on the main thread. A heap Pending
 * carries the runtime and the answer to on_response, which frees it and destroys the dialog. A
 * dialog with an accept label gets decline and accept buttons; any other gets a single OK.
 */
#include "platform/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

namespace quorlin::platform {

namespace {

// kInfo, and any value the switch does not name, map to an info dialog.
GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::kError:
      return GTK_MESSAGE_ERROR;
    case DialogKind::kInfo:
      break;
  }
  return GTK_MESSAGE_INFO;
}

struct Pending {
  Runtime* runtime;
  DialogAnswer on_answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // The single OK button gives true; decline, or closing the window, gives false.
  bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT;
  if (pending->on_answer) {
    // Never on the main thread: the answer may wait for the main thread.
    (void)pending->runtime->spawn([answer = std::move(pending->on_answer), accepted] { answer(accepted); });
  }
  delete pending;
  // Disconnected before the destroy, so no later response signal reaches the Pending just freed.
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(&on_response), data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void GtkDialogs::show_message(MessageDialog dialog, DialogAnswer on_answer) {
  Runtime* runtime = &runtime_;
  loop_.run_or_post([runtime, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    const bool two_buttons = !dialog.accept_label.empty();
    // Made without a parent window, which is why it is kept above other windows.
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.kind),
                                               two_buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                               dialog.message.c_str());
    if (two_buttons) {
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.decline_label.c_str(), GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    }
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    auto* pending = new Pending{runtime, std::move(on_answer)};
    g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
    gtk_widget_show(widget);
  });
}

}  // namespace quorlin::platform
