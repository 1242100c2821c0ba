/*
 * Stands in for message dialogs: show_message posts to the event loop, where each dialog takes the
 * next id, is reported as one JSON line and is filed in both the recent list and the open map.
 * answer checks the button text, removes the dialog from the open map, marks its recent record
 * closed and hands the handler to a runtime task.
 */
#include "platform/headless/headless_dialogs.h"

#include <fmt/format.h>

namespace quorlin::platform {

HeadlessDialogs::HeadlessDialogs(EventLoop& loop, Runtime& runtime, std::function<void(const OrderedJson&)> report)
    : loop_(loop), runtime_(runtime), report_(std::move(report)) {}

std::vector<std::string> HeadlessDialogs::buttons(const MessageDialog& dialog) {
  // An empty accept label means a single "OK" button; otherwise the accept label comes first and
  // the decline label second.
  if (dialog.accept_label.empty()) return {"OK"};
  return {dialog.accept_label, dialog.decline_label};
}

void HeadlessDialogs::show_message(MessageDialog dialog, DialogAnswer on_answer) {
  // Dialogs are created from the event loop; the caller does not wait.
  loop_.post([this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    OrderedJson line;
    {
      std::lock_guard lock(mu_);
      const std::uint64_t id = next_id_++;
      OrderedJson d = OrderedJson::object();
      d["id"] = id;
      d["kind"] = dialog_kind_name(dialog.kind);
      d["title"] = dialog.title;
      d["message"] = dialog.message;
      d["buttons"] = buttons(dialog);
      line["dialog"] = std::move(d);
      shown_.add({id, dialog, true}, dialog.title.size() + dialog.message.size() + dialog.accept_label.size() +
                                        dialog.decline_label.size());
      open_.emplace(id, Open{std::move(dialog), std::move(on_answer)});
    }
    // The report runs after mu_ is released, so a report callback that reads shown() or answers
    // the dialog does not block on the lock.
    if (report_) report_(line);
  });
}

Status HeadlessDialogs::answer(std::uint64_t id, const std::optional<std::string>& button) {
  DialogAnswer handler;
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return fail(fmt::format("no open dialog {}", id));
    if (button) {
      const auto labels = buttons(it->second.dialog);
      // With labels {"Save", "Discard"}: "Save" accepts, "Discard" declines, any other text fails;
      // a nullopt button closes the dialog with accepted still false.
      if (*button == labels[0]) {
        accepted = true;
      } else if (labels.size() < 2 || *button != labels[1]) {
        return fail(fmt::format("dialog {} has no button \"{}\"", id, *button));
      }
    }
    handler = std::move(it->second.on_answer);
    open_.erase(it);
    // Marks closed the newest recent record carrying this id, and only if find_last returns one.
    if (Shown* shown = shown_.find_last([id](const Shown& s) { return s.id == id; })) shown->open = false;
  }
  // The handler is moved out under the lock but run on a runtime task after it is released, with
  // accepted fixed at that point.
  if (handler) runtime_.spawn([handler = std::move(handler), accepted] { handler(accepted); });
  return ok_status();
}

std::vector<HeadlessDialogs::Shown> HeadlessDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_.list();
}

}  // namespace quorlin::platform
