// Message dialogs as GTK message dialogs: created on the main thread, never
// blocking it; the answer runs as a task of the runtime.
#pragma once

#include "platform/dialog.h"
#include "platform/event_loop.h"
#include "platform/runtime.h"

namespace quorlin::platform {

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(EventLoop& loop, Runtime& runtime) : loop_(loop), runtime_(runtime) {}
  void show_message(MessageDialog dialog, DialogAnswer on_answer) override;

 private:
  EventLoop& loop_;
  Runtime& runtime_;
};

}  // namespace quorlin::platform
