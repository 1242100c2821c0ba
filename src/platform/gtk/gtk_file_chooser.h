// Picking files with the system's file chooser (GtkFileChooserNative: the
// desktop portal's chooser where there is one). The selection is read only
// when the user accepts: a cancelled chooser may still report a highlighted
// file. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace quorlin::platform::gtk {

struct FileChooserRequest {
  enum class Action { kOpen, kSelectFolder, kSave };
  std::string title;
  bool multiple = false;  // never when saving
  // Filters by name, each with file name extensions ("pdf", "png").
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  GtkWindow* parent = nullptr;
  Action action = Action::kOpen;
  // The folder, or the file, the chooser starts at; empty: the system's choice.
  std::string start{};
};

// Shows the chooser and returns at once; `done` receives the chosen files
// (none when the chooser was cancelled or closed).
void choose_files(const FileChooserRequest& request, std::function<void(std::vector<std::filesystem::path>)> done);

}  // namespace quorlin::platform::gtk
