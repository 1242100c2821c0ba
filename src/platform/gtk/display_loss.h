// The display's loss: the X server the program draws on has gone (an X11
// session ended, or the compositor that ran XWayland under Wayland), or is
// going. The X library then reports a fatal I/O error on the display's
// connection; under a compositor, whose window manager and windows go
// first, an X protocol error on a window already gone usually comes before
// it. GDK answers either by ending the program at once, cutting the page
// writes under way. The program takes both itself instead: it logs that the
// display has gone (or is going, with the error) and ends at once
// (end_at_once, status 1), after the page writes under way and already
// queued have run (bounded). X errors GDK traps on purpose stay GDK's.
#pragma once

namespace quorlin::platform::gtk {

// Puts the program's own handler for the X display's fatal I/O error in
// place of GDK's, and sets GLib's log writer (once per process), which
// takes over where GDK's X error handler says it ends the program for an X
// error nothing trapped. Call after gtk_init_check() has opened the display
// (GDK sets its handlers as it opens it). Does nothing where GDK's display
// is not an X11 one.
void take_display_loss();

}  // namespace quorlin::platform::gtk
