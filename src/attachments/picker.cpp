#include "attachments/picker.h"

#include "manifest/scopes.h"
#include "platform/file_picker.h"
#include "util/oneshot.h"

namespace quorlin::attachments {

namespace {

using Picked = std::optional<std::vector<platform::PickedEntry>>;

// Waits for the dialog's answer. Inside a runtime task the wait is no work
// of the runtime; the answering thread counts the task busy again before it
// wakes it.
std::optional<Picked> show_picker(const platform::AppHandle& app, platform::FilePickRequest request) {
  platform::Runtime& runtime = app.runtime();
  const bool counted = platform::Runtime::in_task();
  auto [tx, rx] = oneshot<Picked>(counted ? std::function<void()>([&runtime] { runtime.begin_work(); })
                                          : std::function<void()>());
  if (auto picker = app.try_state<platform::FilePicker>()) {
    picker->pick_files(std::move(request), [tx = std::move(tx)](Picked result) { tx.send(std::move(result)); });
  } else {
    // No dialog facility: the callback goes without being called.
    auto dropped = std::move(tx);
  }
  // Only now, with the dialog handed to the facility, does the task stop
  // counting as busy.
  if (counted) runtime.end_work();
  return rx.wait();
}

}  // namespace

Result<std::vector<std::filesystem::path>> pick_attachment_files(const platform::AppHandle& app,
                                                                 const platform::WebviewInfo& webview) {
  auto granted = app.is_granted("plugin:dialog|open", webview);
  if (!granted) return fail(granted.error());
  if (!*granted) return fail("This window cannot open an attachment picker");

  platform::FilePickRequest request;
  if (app.get_window(webview.window_label)) request.owner = webview.window_label;
  request.title = "Attach files";
  request.multiple = true;
  std::optional<Picked> answer = show_picker(app, std::move(request));
  if (!answer) return fail("channel closed");
  std::vector<platform::PickedEntry> entries = answer->value_or(std::vector<platform::PickedEntry>{});

  auto scope = app.try_state<manifest::FileSystemScope>();
  for (const platform::PickedEntry& entry : entries) {
    if (entry.kind != platform::PickedEntry::Kind::kPath) return fail("Expected a local attachment path");
    if (!scope) return fail("the file-system scope is not available");
    if (!scope->allow_file(entry.value)) return fail(manifest::forbidden_path_message(entry.value));
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(entries.size());
  for (const platform::PickedEntry& entry : entries) paths.emplace_back(simplify_extended_path(entry.value));
  return paths;
}

}  // namespace quorlin::attachments
