/*
 * Starts GTK on X11 only: a GDK_BACKEND other than x11 is set aside and logged, and a failed GTK
 * start returns a reason naming the X11 need and any set-aside value.
 */
#include "platform/gtk/x11_display.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/starter_settings.h"
#include "platform/log.h"

namespace quorlin::platform::gtk {

Status open_x11_display(std::optional<std::string>& ignored) {
  ignored.reset();
  if (const char* backend = g_getenv("GDK_BACKEND"); backend && std::string_view(backend) != "x11") {
    ignored = set_aside_starter_variable("GDK_BACKEND");
    log::info("app", "GDK_BACKEND={} is ignored: the program starts on X11 (XWayland under Wayland)", *ignored);
  }
  // GDK honours the allowed backends only when set before it opens a display, so this must precede
  // gtk_init_check.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::string why = "cannot open a display: the program needs an X11 display (XWayland under Wayland)";
    if (ignored) why += "; GDK_BACKEND=" + *ignored + " is ignored";
    return fail(std::move(why));
  }
  return ok_status();
}

}  // namespace quorlin::platform::gtk
