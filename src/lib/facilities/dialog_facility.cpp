// "dialog": native message dialogs on platform::Dialogs. The call is answered
// when the dialog is, with the text of the button chosen.
#include <fmt/format.h>

#include "lib/facilities/all.h"
#include "platform/dialog.h"

namespace quorlin::shell::facilities {

namespace {

struct Buttons {
  std::string accept_label, decline_label;  // empty: one OK button
  std::string accepted, declined;           // the answers
};

Buttons buttons_of(const Args& a) {
  const Json& b = a.any("buttons");
  if (b.is_null() || b == "Ok") return {{}, {}, "Ok", "Ok"};
  if (b == "OkCancel") return {"OK", "Cancel", "Ok", "Cancel"};
  if (b == "YesNo") return {"Yes", "No", "Yes", "No"};
  if (b.is_object()) {
    auto text = [&](const char* key) -> std::string {
      auto it = b.find(key);
      if (it == b.end() || it->is_null()) return {};
      if (!it->is_string()) a.invalid("buttons", "button texts must be strings");
      return it->get<std::string>();
    };
    std::string ok = text("ok"), cancel = text("cancel"), yes = text("yes"), no = text("no");
    if (!ok.empty() && yes.empty() && no.empty()) {
      if (cancel.empty()) return {ok, {}, ok, ok};
      return {ok, cancel, ok, cancel};
    }
    if (!yes.empty() && !no.empty() && ok.empty() && cancel.empty()) return {yes, no, yes, no};
  }
  // The dialogs of this platform have one or two buttons.
  a.invalid("buttons", "expected \"Ok\", \"OkCancel\", \"YesNo\", {\"ok\", \"cancel\"} or {\"yes\", \"no\"}");
}

class DialogFacility final : public TableFacility {
 public:
  DialogFacility() : TableFacility("dialog") {
    on("message", [this](const Args& a) -> std::optional<OrderedJson> {
      platform::MessageDialog dialog;
      dialog.message = a.string("message");
      dialog.title = a.opt_string("title").value_or(app().info().product_name);
      std::string kind = a.opt_string("kind").value_or("info");
      if (kind == "info") {
        dialog.kind = platform::DialogKind::kInfo;
      } else if (kind == "warning") {
        dialog.kind = platform::DialogKind::kWarning;
      } else if (kind == "error") {
        dialog.kind = platform::DialogKind::kError;
      } else {
        a.invalid("kind", "expected \"info\", \"warning\" or \"error\"");
      }
      Buttons b = buttons_of(a);
      dialog.accept_label = b.decline_label.empty() ? std::string() : b.accept_label;
      dialog.decline_label = b.decline_label;
      auto dialogs = app().try_state<platform::Dialogs>();
      if (!dialogs) refuse("message dialogs are not available");
      auto call = a.call();
      dialogs->show_message(std::move(dialog), [call, b](bool accepted) {
        call.resolve(accepted ? b.accepted : b.declined);
      });
      return std::nullopt;
    });
    // File dialogs need the file picker of the desktop integration.
    for (const char* name : {"open", "save"}) {
      on(name, [name](const Args&) -> std::optional<OrderedJson> { refuse(fmt::format("dialog|{} is not available yet", name)); });
    }
  }
};

}  // namespace

std::shared_ptr<TableFacility> make_dialog_facility() { return std::make_shared<DialogFacility>(); }

}  // namespace quorlin::shell::facilities
