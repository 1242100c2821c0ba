// "dialog": native message dialogs on platform::Dialogs, and the file dialogs
// on platform::FilePicker. The call is answered when the dialog is: with the
// text of the button chosen, or with the picked paths. Picked paths are only
// answered; they are not added to the file-system scope.
#include <fmt/format.h>

#include "lib/facilities/all.h"
#include "platform/dialog.h"
#include "platform/file_picker.h"

namespace quorlin::shell::facilities {

namespace {

// Holds the labels a message dialog shows and the text returned for each outcome. With one button,
// accepted and declined are the same text.
struct Buttons {
  std::string accept_label, decline_label;  // empty: one OK button
  std::string accepted, declined;           // the answers
};

// Maps the "buttons" argument onto Buttons. Shapes that match none of the accepted ones end in
// a.invalid.
Buttons buttons_of(const Args& a) {
  const Json& b = a.any("buttons");
  // For null or "Ok" both labels stay empty, giving one OK button, and "Ok" is answered either
  // way.
  if (b.is_null() || b == "Ok") return {{}, {}, "Ok", "Ok"};
  if (b == "OkCancel") return {"OK", "Cancel", "Ok", "Cancel"};
  if (b == "YesNo") return {"Yes", "No", "Yes", "No"};
  if (b.is_object()) {
    // A missing or null key reads as empty, so an empty string counts as absent.
    auto text = [&](const char* key) -> std::string {
      auto it = b.find(key);
      if (it == b.end() || it->is_null()) return {};
      if (!it->is_string()) a.invalid("buttons", "button texts must be strings");
      return it->get<std::string>();
    };
    std::string ok = text("ok"), cancel = text("cancel"), yes = text("yes"), no = text("no");
    // {"ok":"Save"} yields {"Save", "", "Save", "Save"}, which is one button. Adding
    // "cancel":"Discard" gives two buttons answering "Save" or "Discard". Mixing ok with yes or no
    // falls through to invalid.
    if (!ok.empty() && yes.empty() && no.empty()) {
      if (cancel.empty()) return {ok, {}, ok, ok};
      return {ok, cancel, ok, cancel};
    }
    // Yes/no needs both texts and neither ok nor cancel.
    if (!yes.empty() && !no.empty() && ok.empty() && cancel.empty()) return {yes, no, yes, no};
  }
  // The dialogs of this platform have one or two buttons.
  a.invalid("buttons", "expected \"Ok\", \"OkCancel\", \"YesNo\", {\"ok\", \"cancel\"} or {\"yes\", \"no\"}");
}

// The options of dialog|open and dialog|save.
platform::FilePickRequest pick_request(const Args& a, bool save) {
  const Json& o = a.object("options");
  if (!o.is_object()) a.invalid("options", "expected an object");
  auto text = [&](const char* key) -> std::string {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) a.invalid("options", fmt::format("`{}` must be a string", key));
    return it->get<std::string>();
  };
  platform::FilePickRequest request;
  request.title = text("title");
  request.default_path = text("defaultPath");
  // Save always picks a single path. Open picks a folder when "directory" is set and several
  // entries when "multiple" is set; both default to false.
  if (save) {
    request.mode = platform::PickMode::kSave;
    request.multiple = false;
  } else {
    request.mode = option_flag(o, "directory", false) ? platform::PickMode::kFolder : platform::PickMode::kOpen;
    request.multiple = option_flag(o, "multiple", false);
  }
  // With filters absent or null the list stays empty. Each filter needs a string name and an array
  // of string extensions; any other shape is refused with the same message.
  if (auto it = o.find("filters"); it != o.end() && !it->is_null()) {
    const char* shape = "`filters` must be a list of {\"name\", \"extensions\"}";
    if (!it->is_array()) a.invalid("options", shape);
    for (const Json& f : *it) {
      if (!f.is_object()) a.invalid("options", shape);
      auto name = f.find("name");
      auto extensions = f.find("extensions");
      if (name == f.end() || !name->is_string() || extensions == f.end() || !extensions->is_array()) {
        a.invalid("options", shape);
      }
      platform::FileFilter filter{name->get<std::string>(), {}};
      for (const Json& e : *extensions) {
        if (!e.is_string()) a.invalid("options", shape);
        filter.extensions.push_back(e.get<std::string>());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

// The answer to a file dialog: null when cancelled, the one path, or the
// list of paths when several may be picked. A picked URL is answered as its
// text.
OrderedJson picked_answer(const std::optional<std::vector<platform::PickedEntry>>& picked, bool multiple) {
  // A cancelled dialog (nullopt) and an empty list both answer null.
  if (!picked || picked->empty()) return nullptr;
  // A single-pick dialog that returns several entries is refused, not truncated.
  if (!multiple && picked->size() > 1) refuse("the dialog answered more than one entry");
  auto entry_json = [](const platform::PickedEntry& e) {
    return e.kind == platform::PickedEntry::Kind::kPath ? path_json(std::filesystem::path(e.value)) : OrderedJson(e.value);
  };
  if (!multiple) return entry_json(picked->front());
  OrderedJson list = OrderedJson::array();
  for (const auto& e : *picked) list.push_back(entry_json(e));
  return list;
}

// Answers the call once; a dialog dropped without an answer rejects it.
class PendingPick {
 public:
  PendingPick(platform::CommandCall call, bool multiple) : call_(std::move(call)), multiple_(multiple) {}
  PendingPick(const PendingPick&) = delete;
  PendingPick& operator=(const PendingPick&) = delete;
  // Rejects whenever the last owner lets go, so a picker that drops its callback without calling
  // it still answers the page.
  ~PendingPick() { call_.reject("the file dialog was closed without an answer"); }

  void answer(const std::optional<std::vector<platform::PickedEntry>>& picked) const {
    try {
      // A CallError from picked_answer becomes a rejection carrying its message.
      call_.resolve(picked_answer(picked, multiple_));
    } catch (const CallError& e) {
      call_.reject(e.message);
    }
  }

 private:
  platform::CommandCall call_;
  bool multiple_;
};

class DialogFacility final : public TableFacility {
 public:
  DialogFacility() : TableFacility("dialog") {
    // Returns nullopt, so the call stays open until the dialog's callback resolves it.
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
      // With one button the accept label is cleared, so {"ok":"Save"} shows the dialog's default
      // single button while "Save" is still the answer.
      dialog.accept_label = b.decline_label.empty() ? std::string() : b.accept_label;
      dialog.decline_label = b.decline_label;
      auto dialogs = app().try_state<platform::Dialogs>();
      if (!dialogs) refuse("message dialogs are not available");
      auto call = a.call();
      // The callback holds copies of the call and the buttons, so it can answer after the handler
      // has returned.
      dialogs->show_message(std::move(dialog), [call, b](bool accepted) {
        call.resolve(accepted ? b.accepted : b.declined);
      });
      return std::nullopt;
    });
    // One loop registers both "open" and "save"; they differ only in the request that pick_request
    // builds.
    for (bool save : {false, true}) {
      on(save ? "save" : "open", [this, save](const Args& a) -> std::optional<OrderedJson> {
        platform::FilePickRequest request = pick_request(a, save);
        auto picker = app().try_state<platform::FilePicker>();
        if (!picker) refuse("file dialogs are not available");
        const std::string& window = a.call().webview().window_label;
        // The dialog gets an owner only when the calling page's window still exists.
        if (app().get_window(window)) request.owner = window;
        // Shared so every copy of the picker's callback refers to one PendingPick, whose
        // destructor rejects once the last copy goes.
        auto pending = std::make_shared<PendingPick>(a.call(), request.multiple);
        picker->pick_files(std::move(request), [pending](std::optional<std::vector<platform::PickedEntry>> picked) {
          pending->answer(picked);
        });
        return std::nullopt;
      });
    }
  }
};

}  // namespace

std::shared_ptr<TableFacility> make_dialog_facility() { return std::make_shared<DialogFacility>(); }

}  // namespace quorlin::shell::facilities
