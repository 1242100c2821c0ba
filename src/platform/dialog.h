// Native message dialogs, shown without blocking. The dialog is created from
// the event loop; its answer arrives later on a thread of the dialog service,
// never on the main thread, and never on the thread that asked for it.
#pragma once

#include <functional>
#include <string>

namespace quorlin::platform {

enum class DialogKind { kInfo, kWarning, kError };

// "info", "warning", "error".
const char* dialog_kind_name(DialogKind kind);

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::kInfo;
  // Empty: one OK button with the platform's own label. Otherwise two
  // labelled buttons: the first accepts, the second declines.
  std::string accept_label;
  std::string decline_label;
};

// Called once with true when the accepting (or OK) button was pressed, with
// false for any other ending (the declining button, or the dialog closed).
using DialogAnswer = std::function<void(bool accepted)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Returns at once; `on_answer` may be empty when the answer is ignored.
  virtual void show_message(MessageDialog dialog, DialogAnswer on_answer) = 0;
};

}  // namespace quorlin::platform
