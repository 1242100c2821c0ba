#include "platform/headless/headless_dialogs.h"

#include <fmt/format.h>

namespace quorlin::platform {

HeadlessDialogs::HeadlessDialogs(EventLoop& loop, Runtime& runtime, std::function<void(const OrderedJson&)> report)
    : loop_(loop), runtime_(runtime), report_(std::move(report)) {}

std::vector<std::string> HeadlessDialogs::buttons(const MessageDialog& dialog) {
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
      shown_.push_back({id, std::move(dialog), true});
      open_.emplace(id, std::move(on_answer));
    }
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
    Shown* shown = nullptr;
    for (auto& s : shown_) {
      if (s.id == id) shown = &s;
    }
    if (button) {
      const auto labels = buttons(shown->dialog);
      if (*button == labels[0]) {
        accepted = true;
      } else if (labels.size() < 2 || *button != labels[1]) {
        return fail(fmt::format("dialog {} has no button \"{}\"", id, *button));
      }
    }
    handler = std::move(it->second);
    open_.erase(it);
    shown->open = false;
  }
  if (handler) runtime_.spawn([handler = std::move(handler), accepted] { handler(accepted); });
  return ok_status();
}

std::vector<HeadlessDialogs::Shown> HeadlessDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

}  // namespace quorlin::platform
