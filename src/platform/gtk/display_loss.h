// The display's loss: the X server the program draws on has gone (an X11
// session ended, or the compositor that ran XWayland under Wayland). The X
// library then reports a fatal I/O error on the display's connection, and
// the handler GDK installs for it ends the program at once, cutting the
// page writes under way. The program takes that error itself instead: it
// logs that the display has gone and ends at once (end_at_once, status 1),
// after the page writes under way and already queued have run (bounded).
#pragma once

namespace quorlin::platform::gtk {

// Puts the program's own handler for the X display's fatal I/O error in
// place of GDK's. Call after gtk_init_check() has opened the display (GDK
// sets its handler as it opens it). Does nothing where GDK's display is not
// an X11 one.
void take_display_loss();

}  // namespace quorlin::platform::gtk
