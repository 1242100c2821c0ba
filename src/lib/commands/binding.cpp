#include "lib/commands/binding.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quorlin::shell::commands::binding {

Result<OrderedJson> string_reply(const std::string& s) {
  if (!text::is_valid_utf8(s)) return fail("string is not valid UTF-8");
  return OrderedJson(s);
}

Result<OrderedJson> path_reply(const std::filesystem::path& p) {
  const std::string& native = p.native();
  if (!text::is_valid_utf8(native)) return fail("JSON error: path contains invalid UTF-8 characters");
  return OrderedJson(native);
}

Result<OrderedJson> text_reply(const std::string& json_text) {
  OrderedJson parsed = OrderedJson::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("reply is not valid JSON");
  return parsed;
}

Result<OrderedJson> written_reply(json::Writer&& writer) {
  Result<std::string> text = std::move(writer).finish();
  if (!text) return fail(std::move(text).error());
  return text_reply(*text);
}

}  // namespace quorlin::shell::commands::binding
