/*
 * Turns what a page sends with a command into bounded call data, and lets each call be answered
 * once. Argument text goes through parse_args (size, strict JSON, depth) and then args_of, which
 * normalizes the tree and leases twice its memory. Base64 bodies are sized before decoding,
 * decoded, then leased without waiting. Responder::take guards the shared State so that only one
 * answer reaches a sink, and it reopens the call when the sink throws.
 */
#include "platform/command.h"

#include <optional>

#include <fmt/format.h>

#include "platform/bridge_bounds.h"
#include "platform/small_call_room.h"
#include "util/encoding.h"

namespace quorlin::platform {

namespace {

Result<json::Document> parse_args(std::string_view command, std::string_view text) {
  // Refused by size before any parsing is done.
  if (text.size() > kArgsMaxBytes) return fail(args_too_large(command));
  Result<json::Document> parsed = json::parse_strict(text, json::ParseOptions{kArgsMaxLevels + 1});
  if (!parsed) {
    // A nesting failure is told apart from other parse failures only by the parser's message
    // prefix.
    if (parsed.error().starts_with("recursion limit exceeded")) {
      return fail(fmt::format("the arguments of {} nest deeper than {} levels", command, kArgsMaxLevels));
    }
    return fail(fmt::format("the arguments of {} are not JSON: {}", command, parsed.error()));
  }
  return parsed;
}

}  // namespace

Result<JsonArgs> read_args(std::string_view command, std::string_view text) {
  Result<json::Document> parsed = parse_args(command, text);
  if (!parsed) return fail(std::move(parsed).error());
  return args_of(command, parsed->root());
}

Result<JsonArgs> read_args_releasing(std::string_view command, std::string text) {
  Result<json::Document> parsed = parse_args(command, text);
  // Frees the text's buffer here rather than when the function returns.
  std::string().swap(text);
  if (!parsed) return fail(std::move(parsed).error());
  return args_of(command, parsed->root());
}

Result<std::size_t> byte_body_size(std::string_view command, std::string_view base64) {
  // Checked at the byte from the text's length and padding, before anything
  // is decoded.
  const std::size_t size = encoding::base64_decoded_size(base64);
  if (size > kByteBodyMaxBytes) {
    return fail(byte_body_too_large(command));
  }
  return size;
}

std::optional<MemoryBudget::Lease> take_body_room(std::size_t bytes, bool wait) {
  return page_memory().take(bytes, wait ? kPageMemoryWait : std::chrono::milliseconds(0));
}

Result<Bytes> read_byte_body(std::string_view command, std::string_view base64) {
  if (Result<std::size_t> size = byte_body_size(command, base64); !size) return fail(std::move(size).error());
  Bytes decoded;
  if (!encoding::base64_decode_into(base64, decoded)) {
    return fail(fmt::format("the byte body of {} is not base64", command));
  }
  if (decoded.size() > kByteBodyMaxBytes) {
    return fail(byte_body_too_large(command));
  }
  return decoded;
}

Result<CallMemory> hold_byte_body(std::string_view command, std::size_t bytes) {
  // With wait false, a body that does not fit at once is refused.
  std::optional<MemoryBudget::Lease> lease = take_body_room(bytes, false);
  if (!lease) return fail(page_memory().refusal(fmt::format("the byte body of {}", command), bytes));
  return std::make_shared<MemoryBudget::Lease>(std::move(*lease));
}

Result<std::pair<Payload, CallMemory>> read_payload(std::string_view command, std::string_view base64) {
  Result<Bytes> decoded = read_byte_body(command, base64);
  if (!decoded) return fail(std::move(decoded).error());
  // Leases the decoded size; on refusal the decoded bytes are dropped on return.
  Result<CallMemory> held = hold_byte_body(command, decoded->size());
  if (!held) return fail(std::move(held).error());
  return std::pair<Payload, CallMemory>(std::make_shared<const Bytes>(std::move(decoded).value()),
                                        std::move(held).value());
}

template <class Give>
bool Responder::take(Give&& give) const {
  // exchange answers the flag's old value, so only a caller that finds it clear runs give; a
  // default-constructed Responder has no state and takes nothing.
  if (!state_ || state_->done.exchange(true)) return false;
  try {
    give(*state_);
  } catch (...) {
    // Nothing reached the page (a sink throws only then): the call is open
    // for the answer its caller gives instead.
    state_->done.store(false);
    throw;
  }
  return true;
}

bool Responder::answer(bool ok, OrderedJson value) const {
  return take([&](State& s) {
    if (s.sink) s.sink(ok, std::move(value));
  });
}

bool Responder::resolve_raw(RawJson text) const {
  return take([&](State& s) {
    if (s.raw) return s.raw(true, std::move(text));
    if (!s.sink) return;
    // With exceptions off, bad text yields a discarded value, which is answered as an error.
    OrderedJson value = OrderedJson::parse(text.text, nullptr, false);
    if (value.is_discarded()) return s.sink(false, OrderedJson("the answer is not JSON"));
    s.sink(true, std::move(value));
  });
}

bool Responder::resolve_bytes(ByteAnswer answer) const {
  return take([&](State& s) {
    if (s.bytes) return s.bytes(std::move(answer));
    if (!s.sink) return;
    // Text bytes the answer owns move into the JSON string; held ones are copied out of data(),
    // since their owner keeps them.
    if (answer.text && !answer.held) return s.sink(true, OrderedJson(std::move(answer.bytes)));
    if (answer.text) return s.sink(true, OrderedJson(std::string(answer.data())));
    OrderedJson list = OrderedJson::array();
    // For example, the bytes 0x41 0x0A answer [65, 10].
    for (unsigned char byte : answer.data()) list.push_back(byte);
    s.sink(true, std::move(list));
  });
}

Result<JsonArgs> args_of(std::string_view command, json::Value value) {
  // Reading happens one call at a time (on the main thread, or the headless
  // reader); what the call holds after that counts against the budget.
  // Small arguments that find no room there take a small call's place
  // outside it instead (small_call_room.h).
  struct Held {
    json::Document document;
    MemoryBudget::Lease lease;
    std::optional<SmallCallRoom> small;
  };
  // One shared block holds the document and its lease or small room, so the room is given back
  // only when the last JsonArgs copy goes.
  auto held = std::make_shared<Held>(Held{json::Document::normalized(value), {}, std::nullopt});
  // For example, a 10,000-byte tree asks 20,000 bytes of the budget.
  std::size_t holds = held->document.memory_bytes() * kArgsMemoryFactor;
  if (std::optional<MemoryBudget::Lease> lease = page_memory().take(holds)) {
    held->lease = std::move(*lease);
  } else {
    held->small = take_small_call_room(holds);
    if (!held->small) return fail(page_memory().refusal(fmt::format("the arguments of {}", command), holds));
  }
  // Aliasing constructor: the pointer is to the document, but it shares ownership of the whole
  // Held block.
  return JsonArgs(held, &held->document);
}

}  // namespace quorlin::platform
