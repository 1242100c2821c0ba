#include "platform/gtk/display_loss.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/linux/end_at_once.h"
#include "platform/log.h"

// Last: the X library's headers define macros (Status, None, Bool) that
// would change the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quorlin::platform::gtk {

namespace {

std::atomic<bool> g_lost{false};
// The display GDK opened, for the log (set once, before any handler runs).
std::atomic<Display*> g_display{nullptr};

// Ends the program as the display's loss does, from the thread that found
// it (the main thread: only it speaks X). What the page writes under way
// need runs off the main thread: a lane's write on the runtime's blocking
// pool, a database call on its connection's thread; their answers are
// posted to the main loop, which never runs them again. The main thread
// holds the main context while it waits, so that such a post outside the
// main loop (the display lost as the program ends) queues the answer
// instead of running it on the writer's thread.
[[noreturn]] void end_for_display(std::string_view what) {
  // One end only: a second thread that finds the connection broken waits
  // for the first to end the program.
  if (g_lost.exchange(true)) {
    for (;;) ::pause();
  }
  (void)g_main_context_acquire(g_main_context_default());
  Display* display = g_display.load();
  // Logged by the end at once, bounded: the log's output may be stuck.
  end_at_once(1,
              fmt::format("the display {} {}: the application ends once the page writes under way have run",
                          display != nullptr ? XDisplayString(display) : "", what),
              log::Level::Warn);
}

// The X library calls this on the thread whose call found the connection
// broken. It never returns: an I/O error handler that returns is followed
// by the X library's exit handler, which ends the process by exit(). The
// display's exit handler (XSetIOErrorExitHandler) is no place for this work
// either: GDK's I/O error handler, which runs before it, ends the program
// itself.
[[noreturn]] int display_lost(Display*) { end_for_display("has gone"); }

// The words GDK's X error handler says an X protocol error nothing trapped
// with, just before it ends the program (_exit(1)).
constexpr std::string_view kUntrappedXError = "received an X Window System error";

// "The error was 'BadDrawable (...)'." and GDK's "(Details: ...)" line,
// on one line, from GDK's message; the whole message where those are not
// found.
std::string error_of(std::string_view message) {
  std::string out;
  auto piece = [&](std::string_view from, std::string_view to) {
    const auto at = message.find(from);
    if (at == std::string_view::npos) return std::string_view{};
    const auto begin = at + from.size();
    const auto end = message.find(to, begin);
    return message.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  };
  out = piece("The error was '", "'");
  // The details hold parentheses of their own: they end with their line.
  std::string_view details = piece("(Details: ", "\n");
  if (!details.empty() && details.back() == ')') details.remove_suffix(1);
  if (!details.empty()) out += (out.empty() ? "" : "; ") + std::string(details);
  if (out.empty()) out = message;
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// GLib's one writer of log messages. GDK keeps its X error handler: it
// tells apart the errors GDK traps on purpose (gdk_x11_display_error_trap_push,
// whose errors may also come in after the trap was popped, as GDK keeps
// each trap's range of requests) from the others, and answers only the
// others with a warning (GDK's message above) and the end of the program.
// That warning is where the program takes over: under a compositor, the
// window manager and the windows go before the X connection does, so an
// X protocol error on a window already gone (BadDrawable, BadWindow) comes
// first. Every other message goes on to GLib's default writer.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    std::string_view domain, message;
    for (gsize i = 0; i < n; ++i) {
      const std::string_view key = fields[i].key;
      const auto* value = static_cast<const char*>(fields[i].value);
      const std::string_view text = fields[i].length < 0 ? std::string_view(value)
                                                         : std::string_view(value, static_cast<std::size_t>(fields[i].length));
      if (key == "GLIB_DOMAIN") domain = text;
      if (key == "MESSAGE") message = text;
    }
    if (domain == "Gdk" && message.find(kUntrappedXError) != std::string_view::npos) {
      end_for_display(fmt::format("is going (an X error nothing traps: {})", error_of(message)));
    }
  }
  return g_log_writer_default(level, fields, n, data);
}

}  // namespace

void take_display_loss() {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  g_display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetIOErrorHandler(&display_lost);
  // GLib takes one writer per process, set once.
  static std::once_flag writer;
  std::call_once(writer, [] { g_log_set_writer_func(&write_log, nullptr, nullptr); });
}

}  // namespace quorlin::platform::gtk
