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

template <class P>
void bind(const platform::CommandBody& body, const P& param) {
  int answers = 0;
  platform::CommandCall call("plugin:fuzz|bind", platform::WebviewInfo{"main", "main", "quorlin-app://localhost/"}, body,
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
  auto body = platform::gtk::decode_message_body("plugin:fuzz|bind", bytes, text);
  if (!body) return 0;

  bind(*body, binding::str("a"));
  bind(*body, binding::opt_str("a"));
  bind(*body, binding::boolean("a"));
  bind(*body, binding::opt_bool("a"));
  bind(*body, binding::number("a"));
  bind(*body, binding::i32("a"));
  bind(*body, binding::u32("a"));
  bind(*body, binding::object("a"));
  bind(*body, binding::record<windowing::FocusWindowConfig>("a"));
  bind(*body, binding::opt_record<windowing::FocusWindowConfig>("a"));
  bind(*body, binding::list<std::string>("a"));
  return 0;
}
