#include "platform/gtk/gtk_file_picker.h"

#include <memory>

#include "platform/gtk/gtk_file_chooser.h"
#include "platform/gtk/gtk_windows.h"

namespace quorlin::platform {

namespace {
constexpr const char* kAllFiles = "All Files";
const std::vector<std::string> kAnyFile = {"*"};
}  // namespace

void GtkFilePicker::pick_files(FilePickRequest request, Callback done) {
  Runtime* runtime = &runtime_;
  GtkWindowBackend* windows = &windows_;
  // Held by the job alone: a job dropped unrun (the loop has stopped) drops
  // the callback without calling it.
  auto callback = std::make_shared<Callback>(std::move(done));
  loop_.post([runtime, windows, request = std::move(request), callback] {
    gtk::FileChooserRequest chooser;
    chooser.title = request.title;
    chooser.action = request.mode == PickMode::kSave     ? gtk::FileChooserRequest::Action::kSave
                     : request.mode == PickMode::kFolder ? gtk::FileChooserRequest::Action::kSelectFolder
                                                         : gtk::FileChooserRequest::Action::kOpen;
    chooser.multiple = request.multiple;
    chooser.start = request.default_path;
    for (const auto& f : request.filters) chooser.filters.emplace_back(f.name, f.extensions);
    // Without filters of its own, the file-type list holds the one entry
    // "All Files" (the "*.*" of other systems, which matches names without
    // a dot too: every file).
    if (request.filters.empty() && request.mode == PickMode::kOpen) chooser.filters.emplace_back(kAllFiles, kAnyFile);
    if (request.owner) chooser.parent = windows->gtk_window(*request.owner);
    gtk::choose_files(chooser, [runtime, callback](std::vector<std::filesystem::path> chosen) {
      std::optional<std::vector<PickedEntry>> answer;
      // The chooser answers nothing for a cancel or a close.
      if (!chosen.empty()) {
        answer.emplace();
        for (auto& path : chosen) answer->push_back(PickedEntry::path(path.string()));
      }
      // On the blocking pool, not as a task: a task may be waiting for this
      // answer, and every task thread may be taken by such waits.
      (void)runtime->spawn_blocking([callback, answer = std::move(answer)]() mutable { (*callback)(std::move(answer)); });
    });
  });
}

}  // namespace quorlin::platform
