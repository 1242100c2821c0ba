/*
 * Runs each GlobalShortcuts call on the main loop through loop_.call, since keys_ is touched only
 * there, and turns a failed loop call into a failed Status. add creates the KeybinderShortcuts
 * once, and only on an X11 display. register_shortcut binds the shortcut's text to a callback that
 * spawns the handler as a runtime task, always with kPressed.
 */
#include "platform/gtk/gtk_global_shortcuts.h"

#include <gtk/gtk.h>

#include "platform/gtk/keybinder_shortcuts.h"

// From gdk/gdkx.h, whose X11 macros clash with C++ names (Status).
extern "C" GType gdk_x11_display_get_type(void);

namespace quorlin::platform {

GtkGlobalShortcuts::GtkGlobalShortcuts(EventLoop& loop, Runtime& runtime) : loop_(loop), runtime_(runtime) {}

GtkGlobalShortcuts::~GtkGlobalShortcuts() = default;

Status GtkGlobalShortcuts::add() {
  auto added = loop_.call([this]() -> Status {
    // A repeated add succeeds without doing anything.
    if (keys_) return Status{};
    GdkDisplay* display = gdk_display_get_default();
    // The type is checked through the declared GType function, so gdkx.h is not needed.
    if (!display || !G_TYPE_CHECK_INSTANCE_TYPE(display, gdk_x11_display_get_type())) return fail("global shortcuts need an X11 display");
    keys_ = std::make_unique<gtk::KeybinderShortcuts>();
    return Status{};
  });
  // The loop call itself failed, and its error becomes the Status.
  if (!added) return fail(added.error());
  return *added;
}

bool GtkGlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  auto bound = loop_.call([this, text = shortcut.text()] { return keys_ && keys_->is_bound(text); });
  // False both when the loop call failed and when the text is not bound.
  return bound && *bound;
}

Status GtkGlobalShortcuts::register_shortcut(const Shortcut& shortcut, Handler handler) {
  // Shared so each press's task copies a pointer rather than the handler.
  auto shared = std::make_shared<Handler>(std::move(handler));
  Runtime* runtime = &runtime_;
  auto bound = loop_.call([this, shortcut, shared, runtime]() -> Status {
    if (!keys_) return fail("the global-shortcut facility has not been added");
    return keys_->bind(shortcut.text(), [shortcut, shared, runtime] {
      // Off the main thread: the handler may wait for it.
      (void)runtime->spawn([shortcut, shared] { (*shared)(shortcut, KeyState::kPressed); });
    });
  });
  if (!bound) return fail(bound.error());
  return *bound;
}

}  // namespace quorlin::platform
