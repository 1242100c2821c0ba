// A page's message as the bridge takes it (the input is the `args` JSON
// text, or after "bytes:" the base64 text of a byte body), and the command
// argument binding reading the decoded body: every kind of named argument,
// each through a call of its own. Each call is answered exactly once.
#include "fuzz/fuzz_support.h"
#include "lib/commands/binding.h"
#include "platform/gtk/page_bridge.h"
#include "windowing/focus_window_store.h"

namespace {

using namespace quorlin;
namespace binding = shell::commands::binding;

// Decodes the message afresh for each call and moves the body into it, as
// the bridge does (a copy of a deeply nested body would be the harness's
// own recursion, not the bridge's).
template <class P>
void bind(std::string_view text, const std::optional<std::string>& bytes, const P& param) {
  auto body = platform::gtk::decode_message_body("plugin:fuzz|bind", bytes, text);
  if (!body) return;
  int answers = 0;
  platform::CommandCall call("plugin:fuzz|bind", platform::WebviewInfo{"main", "main", "quorlin-app://localhost/"},
                             std::move(body).value(),
                             platform::Responder([&answers](bool, platform::OrderedJson) { ++answers; }));
  const platform::AppHandle app;
  binding::run_binding(shell::commands::Invocation{app, call}, [](const auto&) {}, param);
  if (answers != 1) fuzz::mismatch("a bound call was answered " + std::to_string(answers) + " times");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  std::optional<std::string> bytes;
  if (text.starts_with("bytes:")) bytes = std::string(text.substr(6));
  bind(text, bytes, binding::str("a"));
  bind(text, bytes, binding::opt_str("a"));
  bind(text, bytes, binding::boolean("a"));
  bind(text, bytes, binding::opt_bool("a"));
  bind(text, bytes, binding::number("a"));
  bind(text, bytes, binding::i32("a"));
  bind(text, bytes, binding::u32("a"));
  bind(text, bytes, binding::object("a"));
  bind(text, bytes, binding::record<windowing::FocusWindowConfig>("a"));
  bind(text, bytes, binding::opt_record<windowing::FocusWindowConfig>("a"));
  bind(text, bytes, binding::list<std::string>("a"));
  return 0;
}
