#include "platform/gtk/window_chrome.h"

#include <gtk/gtk.h>

namespace quorlin::platform::gtk {

namespace {

struct Chrome {
  GtkWidget* window;
  GtkWidget* content;
};

// Runs before the box draws its children: the chrome then draws over the
// theme's background.
gboolean draw_background(GtkWidget* box, cairo_t* cr, gpointer data) {
  const auto* chrome = static_cast<const Chrome*>(data);
  GtkAllocation own;
  gtk_widget_get_allocation(box, &own);
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, own.width, own.height);
  if (gtk_widget_get_visible(chrome->content)) {
    GtkAllocation content;
    gtk_widget_get_allocation(chrome->content, &content);
    // Both allocations are in the toplevel's coordinates.
    cairo_rectangle(cr, content.x - own.x, content.y - own.y, content.width, content.height);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  }
  cairo_clip(cr);
  gtk_render_background(gtk_widget_get_style_context(chrome->window), cr, 0, 0, own.width, own.height);
  cairo_restore(cr);
  return FALSE;
}

void free_chrome(gpointer data, GClosure*) { delete static_cast<Chrome*>(data); }

}  // namespace

void keep_chrome_opaque(GtkWidget* window, GtkWidget* box, GtkWidget* content) {
  g_signal_connect_data(box, "draw", G_CALLBACK(draw_background), new Chrome{window, content}, free_chrome,
                        GConnectFlags(0));
}

}  // namespace quorlin::platform::gtk
