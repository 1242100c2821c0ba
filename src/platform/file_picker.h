// The system's file dialogs: open files, pick folders, or name a file to
// save to.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::platform {

// What the dialog asks for.
enum class PickMode {
  kOpen,    // existing files
  kFolder,  // existing folders
  kSave,    // one file name to save to (it may not exist yet)
};

// A named group of file extensions ("Images": png, jpg) the dialog offers.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FilePickRequest {
  std::string title;  // empty: the system's own title
  // The owner window's label; none: the dialog has no owner.
  std::optional<std::string> owner;
  bool multiple = true;  // several entries at once (never when saving)
  PickMode mode = PickMode::kOpen;
  // The folder, or the file, the dialog starts at; empty: the system's choice.
  std::string default_path{};
  std::vector<FileFilter> filters{};
};

// One picked entry: a local path, or a URL where the system returns one.
struct PickedEntry {
  enum class Kind { kPath, kUrl };
  Kind kind = Kind::kPath;
  std::string value;  // the path's bytes, or the URL
  static PickedEntry path(std::string p) { return {Kind::kPath, std::move(p)}; }
  static PickedEntry url(std::string u) { return {Kind::kUrl, std::move(u)}; }
  friend bool operator==(const PickedEntry&, const PickedEntry&) = default;
};

class FilePicker {
 public:
  // Nothing: cancelled; otherwise the picked entries in the dialog's order.
  using Callback = std::function<void(std::optional<std::vector<PickedEntry>>)>;
  virtual ~FilePicker() = default;

  // Prepares the dialog on the main thread and shows it without blocking
  // it. `done` is called exactly once, on a thread of the facility (never
  // the main thread); when the dialog cannot be scheduled at all, `done` is
  // dropped without being called.
  virtual void pick_files(FilePickRequest request, Callback done) = 0;
};

}  // namespace quorlin::platform
