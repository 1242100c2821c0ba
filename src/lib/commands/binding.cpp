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

// Replies hold values at the depth their own readers accept (126 levels of
// a stored `data` or `eventContext`) inside a few levels of their own.
constexpr std::size_t kReplyMaxLevels = platform::kArgsMaxLevels + 2;

Result<OrderedJson> text_reply(const std::string& json_text) {
  Result<json::Document> parsed = json::parse_strict(json_text, json::ParseOptions{kReplyMaxLevels + 1});
  if (!parsed) return fail("reply is not valid JSON");
  return parsed->root().to_ordered_json();
}

Result<OrderedJson> written_reply(json::Writer&& writer) {
  Result<std::string> text = std::move(writer).finish();
  if (!text) return fail(std::move(text).error());
  return text_reply(*text);
}

}  // namespace quorlin::shell::commands::binding
