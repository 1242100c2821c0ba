#include "platform/gtk/display_loss.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/end_at_once.h"
#include "platform/log.h"

// Last: the X library's headers define macros (Status, None, Bool) that
// would change the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quorlin::platform::gtk {

namespace {

std::atomic<bool> g_lost{false};

// The X library calls this on the thread whose call found the connection
// broken (the main thread: only it draws). It never returns: an I/O error
// handler that returns is followed by the X library's exit handler, which
// ends the process by exit(). The display's exit handler
// (XSetIOErrorExitHandler) is no place for this work either: GDK's I/O
// error handler, which runs before it, ends the program itself.
//
// What the page writes under way need runs off the main thread: a lane's
// write on the runtime's blocking pool, a database call on its connection's
// thread; their answers are posted to the main loop, which never runs them
// again. The main thread holds the main context while it waits, so that
// such a post outside the main loop (the display lost as the program ends)
// queues the answer instead of running it on the writer's thread.
[[noreturn]] int display_lost(Display* display) {
  // One end only: a second thread that finds the connection broken waits
  // for the first to end the program.
  if (g_lost.exchange(true)) {
    for (;;) ::pause();
  }
  (void)g_main_context_acquire(g_main_context_default());
  log::warn("app", "the display {} has gone: the application ends once the page writes under way have run",
            display != nullptr ? XDisplayString(display) : "");
  end_at_once(1);
}

}  // namespace

void take_display_loss() {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  XSetIOErrorHandler(&display_lost);
}

}  // namespace quorlin::platform::gtk
