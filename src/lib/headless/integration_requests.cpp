// Requests that play the user's part in the desktop integration: a later
// launch of the program, the quick-capture shortcut, and the answer of the
// next file-open dialog.
#include <string>

#include "desktop/quick_capture.h"
#include "lib/headless/session.h"

namespace quorlin::headless {

namespace {

// The whole request is checked before anything is delivered. A single non-string arg refuses it,
// and no launch is sent. A successful launch writes no output line.
void second_launch(Session& s, const nlohmann::json& req) {
  const auto& body = req["second_launch"];
  if (!body.is_object() || !body.contains("args") || !body["args"].is_array()) {
    return emit_error("second_launch needs {\"args\": [TEXT, ...], \"cwd\": DIR}");
  }
  platform::LaunchRequest launch;
  for (const auto& a : body["args"]) {
    if (!a.is_string()) return emit_error("second_launch args must be strings");
    launch.args.push_back(a.get<std::string>());
  }
  if (body.contains("cwd")) {
    if (!body["cwd"].is_string()) return emit_error("second_launch cwd must be a string");
    launch.cwd = body["cwd"].get<std::string>();
  }
  auto& headless = s.platform.single_instance();
  // Delivers the launch only when the app's registered single instance is this headless object
  // itself, so a run with the real one gets an error line instead.
  if (s.app.try_state<platform::SingleInstance>().get() != &headless) {
    return emit_error("second_launch: this run uses the real single instance; start a second process instead");
  }
  headless.second_launch(launch);
}

void shortcut(Session& s, const nlohmann::json& req) {
  const auto& what = req["shortcut"];
  // A non-string `shortcut` value compares unequal to both words, so it is refused by the same
  // message.
  if (what != "pressed" && what != "released") return emit_error("shortcut must be \"pressed\" or \"released\"");
  const auto state = what == "pressed" ? platform::KeyState::kPressed : platform::KeyState::kReleased;
  const auto& quick = desktop::quick_capture_shortcut();
  // Success writes nothing. When no handler takes the key, the error line names the shortcut by
  // its text.
  if (!s.platform.shortcuts().key(quick, state)) emit_error("no handler holds " + quick.text());
}

void pick_files(Session& s, const nlohmann::json& req) {
  const auto& what = req["pick_files"];
  // `null` and "drop" are checked before the array test because neither of them is an array.
  // `null` answers with nullopt.
  if (what.is_null()) return s.platform.file_picker().answer(std::nullopt);
  if (what == "drop") return s.platform.file_picker().answer(platform::HeadlessFilePicker::Drop{});
  if (!what.is_array()) return emit_error("pick_files must be a list, null or \"drop\"");
  std::vector<platform::PickedEntry> entries;
  for (const auto& e : what) {
    if (e.is_string()) {
      entries.push_back(platform::PickedEntry::path(e.get<std::string>()));
    } else if (e.is_object() && e.size() == 1 && e.contains("url") && e["url"].is_string()) {
      entries.push_back(platform::PickedEntry::url(e["url"].get<std::string>()));
    } else {
      // One bad entry refuses the whole list, and the picker gets no answer.
      return emit_error("pick_files entries are paths (strings) or {\"url\": TEXT}");
    }
  }
  s.platform.file_picker().answer(std::move(entries));
}

}  // namespace

std::vector<RequestKind> integration_requests() {
  return {{"second_launch", second_launch}, {"shortcut", shortcut}, {"pick_files", pick_files}};
}

}  // namespace quorlin::headless
