// Headless message dialogs: each shown dialog gets a number and is reported
// as {"dialog": {"id", "kind", "title", "message", "buttons"}}; it stays open
// until answered by button text or closed. The answer handler runs on a task
// of the runtime, never on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/headless/recent_records.h"
#include "platform/dialog.h"
#include "platform/event_loop.h"
#include "platform/runtime.h"

namespace quorlin::platform {

class HeadlessDialogs final : public Dialogs {
 public:
  HeadlessDialogs(EventLoop& loop, Runtime& runtime, std::function<void(const OrderedJson&)> report);

  void show_message(MessageDialog dialog, DialogAnswer on_answer) override;

  // Presses the button labelled `button` ("OK" for a one-button dialog), or
  // closes the dialog without a button (nullopt).
  Status answer(std::uint64_t id, const std::optional<std::string>& button);

  struct Shown {
    std::uint64_t id = 0;
    MessageDialog dialog;
    bool open = true;
  };
  // The dialogs shown most recently (RecentRecords), in order.
  std::vector<Shown> shown() const;
  // The button labels of a dialog as a person sees them.
  static std::vector<std::string> buttons(const MessageDialog& dialog);

 private:
  EventLoop& loop_;
  Runtime& runtime_;
  std::function<void(const OrderedJson&)> report_;
  mutable std::mutex mu_;
  RecentRecords<Shown> shown_;
  struct Open {
    MessageDialog dialog;
    DialogAnswer on_answer;
  };
  std::map<std::uint64_t, Open> open_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorlin::platform
