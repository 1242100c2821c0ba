// System-wide shortcuts on the GTK platform: the keybinder grabs (X11) behind
// the GlobalShortcuts interface. The grabs are made on the main thread; a
// press reaches its handler as a task of the runtime. X11 key grabs report
// presses only, so handlers see no releases.
#pragma once

#include <memory>

#include "platform/event_loop.h"
#include "platform/global_shortcut.h"
#include "platform/runtime.h"

namespace quorlin::platform {

namespace gtk {
class KeybinderShortcuts;
}

class GtkGlobalShortcuts final : public GlobalShortcuts {
 public:
  GtkGlobalShortcuts(EventLoop& loop, Runtime& runtime);
  ~GtkGlobalShortcuts() override;

  // Fails when the display is not an X11 display.
  Status add() override;
  bool is_registered(const Shortcut& shortcut) const override;
  Status register_shortcut(const Shortcut& shortcut, Handler handler) override;

 private:
  EventLoop& loop_;
  Runtime& runtime_;
  // Created by add(); main thread only.
  std::unique_ptr<gtk::KeybinderShortcuts> keys_;
};

}  // namespace quorlin::platform
