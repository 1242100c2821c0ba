// Answers to message dialogs.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/headless/session.h"

namespace quorlin::headless {

namespace {

// Checks that `dialog_answer` is an object with an unsigned `id`, hands the answer to the
// platform's dialogs, and emits `dialog_answered` with the id only when that call succeeds; any
// refusal emits an error and returns.
void dialog_answer(Session& s, const nlohmann::json& req) {
  const auto& answer = req["dialog_answer"];
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_unsigned()) {
    return emit_error("`dialog_answer` must be {\"id\": N, \"button\": TEXT or null}");
  }
  // An absent or null `button` leaves this empty, so the answer carries no button text.
  std::optional<std::string> button;
  if (answer.contains("button") && !answer["button"].is_null()) {
    if (!answer["button"].is_string()) return emit_error("`button` must be a button's text or null");
    button = answer["button"].get<std::string>();
  }
  const auto id = answer["id"].get<std::uint64_t>();
  if (auto st = s.platform.dialogs().answer(id, button); !st) return emit_error(st.error());
  OrderedJson out;
  out["dialog_answered"] = id;
  emit_line(out);
}

}  // namespace

// The request name matches the field the handler reads from the request.
std::vector<RequestKind> update_requests() { return {{"dialog_answer", dialog_answer}}; }

}  // namespace quorlin::headless
