// The system's file-open dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::platform {

struct FilePickRequest {
  std::string title;
  // The owner window's label; none: the dialog has no owner.
  std::optional<std::string> owner;
  bool multiple = true;  // several files at once (never folders)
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
