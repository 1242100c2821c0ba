// The chrome of a transparent window. A window with an RGBA visual paints no
// background of its own, so GTK chrome in it (the menu bar) would show the
// desktop through it, or black without a compositor. This paints the
// theme's window background under everything in the window's box except
// the content (the web view), whose area alone stays transparent.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace quorlin::platform::gtk {

// `box` is the window's top container, `content` the child that stays
// transparent. Paints from the next draw on, for the life of the widgets.
void keep_chrome_opaque(GtkWidget* window, GtkWidget* box, GtkWidget* content);

}  // namespace quorlin::platform::gtk
