#include "platform/command.h"

#include <fmt/format.h>

#include "util/encoding.h"

namespace quorlin::platform {

Result<JsonArgs> read_args(std::string_view command, std::string_view text) {
  if (text.size() > kArgsMaxBytes) {
    return fail(fmt::format("the arguments of {} are larger than {} bytes", command, kArgsMaxBytes));
  }
  Result<json::Document> parsed = json::parse_strict(text, json::ParseOptions{kArgsMaxLevels + 1});
  if (!parsed) {
    if (parsed.error().starts_with("recursion limit exceeded")) {
      return fail(fmt::format("the arguments of {} nest deeper than {} levels", command, kArgsMaxLevels));
    }
    return fail(fmt::format("the arguments of {} are not JSON: {}", command, parsed.error()));
  }
  return args_of(parsed->root());
}

Result<Bytes> read_byte_body(std::string_view command, std::string_view base64) {
  // Four characters of base64 carry three bytes.
  if (base64.size() / 4 * 3 > kByteBodyMaxBytes + 2) {
    return fail(fmt::format("the byte body of {} is larger than {} bytes", command, kByteBodyMaxBytes));
  }
  auto decoded = encoding::base64_decode(base64);
  if (!decoded) return fail(fmt::format("the byte body of {} is not base64", command));
  if (decoded->size() > kByteBodyMaxBytes) {
    return fail(fmt::format("the byte body of {} is larger than {} bytes", command, kByteBodyMaxBytes));
  }
  return Bytes(decoded->begin(), decoded->end());
}

JsonArgs args_of(json::Value value) { return std::make_shared<const json::Document>(json::Document::normalized(value)); }

}  // namespace quorlin::platform
