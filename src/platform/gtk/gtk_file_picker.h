// The file-open dialog on the GTK platform: the system's file chooser
// (choose_files), prepared on the main thread; the answer runs as a task of
// the runtime, never on the main thread. A file-open dialog without filters
// of its own offers the one entry "All Files", which matches every file.
#pragma once

#include "platform/event_loop.h"
#include "platform/file_picker.h"
#include "platform/runtime.h"

namespace quorlin::platform {

class GtkWindowBackend;

class GtkFilePicker final : public FilePicker {
 public:
  // `windows` finds the owner window by its label.
  GtkFilePicker(EventLoop& loop, Runtime& runtime, GtkWindowBackend& windows)
      : loop_(loop), runtime_(runtime), windows_(windows) {}
  void pick_files(FilePickRequest request, Callback done) override;

 private:
  EventLoop& loop_;
  Runtime& runtime_;
  GtkWindowBackend& windows_;
};

}  // namespace quorlin::platform
