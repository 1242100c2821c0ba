#include "platform/command.h"

#include <optional>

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
  return args_of(command, parsed->root());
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

Result<CallMemory> hold_byte_body(std::string_view command, std::size_t bytes) {
  std::optional<MemoryBudget::Lease> lease = page_memory().take(bytes);
  if (!lease) return fail(page_memory().refusal(fmt::format("the byte body of {}", command), bytes));
  return std::make_shared<MemoryBudget::Lease>(std::move(*lease));
}

bool Responder::resolve_raw(RawJson text) const {
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->raw) {
    state_->raw(true, std::move(text));
    return true;
  }
  if (!state_->sink) return true;
  OrderedJson value = OrderedJson::parse(text.text, nullptr, false);
  if (value.is_discarded()) {
    state_->sink(false, OrderedJson("the answer is not JSON"));
  } else {
    state_->sink(true, std::move(value));
  }
  return true;
}

bool Responder::resolve_bytes(ByteAnswer answer) const {
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->bytes) {
    state_->bytes(std::move(answer));
    return true;
  }
  if (!state_->sink) return true;
  if (answer.text) {
    state_->sink(true, OrderedJson(std::move(answer.bytes)));
    return true;
  }
  OrderedJson list = OrderedJson::array();
  for (unsigned char byte : answer.bytes) list.push_back(byte);
  state_->sink(true, std::move(list));
  return true;
}

Result<JsonArgs> args_of(std::string_view command, json::Value value) {
  // Reading happens one call at a time (on the main thread, or the headless
  // reader); what the call holds after that counts against the budget.
  struct Held {
    json::Document document;
    MemoryBudget::Lease lease;
  };
  auto held = std::make_shared<Held>(Held{json::Document::normalized(value), {}});
  std::size_t holds = held->document.memory_bytes() * kArgsMemoryFactor;
  std::optional<MemoryBudget::Lease> lease = page_memory().take(holds);
  if (!lease) return fail(page_memory().refusal(fmt::format("the arguments of {}", command), holds));
  held->lease = std::move(*lease);
  return JsonArgs(held, &held->document);
}

}  // namespace quorlin::platform
