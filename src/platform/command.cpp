#include "platform/command.h"

#include <fmt/format.h>

namespace quorlin::platform {

Result<JsonArgs> read_args(std::string_view command, std::string_view text) {
  Result<json::Document> parsed = json::parse_strict(text, json::ParseOptions{kArgsMaxLevels + 1});
  if (!parsed) {
    if (parsed.error().starts_with("recursion limit exceeded")) {
      return fail(fmt::format("the arguments of {} nest deeper than {} levels", command, kArgsMaxLevels));
    }
    return fail(fmt::format("the arguments of {} are not JSON: {}", command, parsed.error()));
  }
  return args_of(parsed->root());
}

JsonArgs args_of(json::Value value) { return std::make_shared<const json::Document>(json::Document::normalized(value)); }

}  // namespace quorlin::platform
