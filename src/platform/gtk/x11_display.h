// The program draws on GDK's X11 backend only (XWayland under Wayland): there
// a window can read and choose its position, which Wayland does not allow.
// GDK's own backend choice follows GDK_BACKEND first, which many Wayland
// sessions set to `wayland` for every program; with it, GDK would find no
// backend it may use although XWayland runs. So the program sets that value
// aside: it starts on X11 whatever GDK_BACKEND says.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace quorlin::platform::gtk {

// Opens GTK on the X11 display. A GDK_BACKEND other than `x11` is removed
// from the program's environment first (so neither GDK nor the web
// processes read it), with one log line naming the value, and its value is
// put in `set_aside`: it is the user's (set_aside_starter_variable), and
// the user's own applications that the program opens, and the program a
// relaunch starts, get it back. Fails, naming what it needs (and the
// GDK_BACKEND set aside, if any), where no X11 display can be opened.
Status open_x11_display(std::optional<std::string>& set_aside);

}  // namespace quorlin::platform::gtk
