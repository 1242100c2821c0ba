// Command calls from pages: the body and the one-shot answer channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bridge_bounds.h"
#include "platform/memory_budget.h"
#include "util/json.h"
#include "util/result.h"

namespace quorlin::platform {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
// Answers and event payloads keep the member order of the records they hold.
using OrderedJson = nlohmann::ordered_json;

// A page's arguments as the strict reader read them from its text, in the
// normalized form (json::Document::normalized). Shared: a call is copied to
// the task that runs it.
using JsonArgs = std::shared_ptr<const json::Document>;

// The body of a call: normally the named arguments, read from a page's text
// (JsonArgs) or given as a value (Json); a page may send raw bytes instead.
using CommandBody = std::variant<Json, Bytes, JsonArgs>;
// Raw bytes a page sends beside its named arguments (the data of a file
// write), as compact as a raw byte body and bounded like one: a command reads
// them for the byte argument the arguments leave out.
using Payload = std::shared_ptr<const Bytes>;

// How deep a page's arguments may nest, the arguments themselves counting as
// the first level. This admits every value the application stores or
// forwards at the depth its own readers accept (a recording's
// `eventContext` of 126 levels inside `options`, the vault's `data`).
inline constexpr std::size_t kArgsMaxLevels = 128;

// kArgsMaxBytes and kByteBodyMaxBytes, with the bridge's other bounds, are
// in platform/bridge_bounds.h.

// What a page's arguments hold of the page-memory budget for the life of the
// call: the tree's memory times kArgsMemoryFactor (the tree, and the value a
// facility makes of it). Reading itself happens one call at a time.
inline constexpr std::size_t kArgsMemoryFactor = 2;

// Reads a call's arguments from the page's text: at most kArgsMaxBytes bytes
// ("the arguments of {command} are larger than 67108864 bytes"), strict JSON,
// at most kArgsMaxLevels levels. Fails with "the arguments of {command} nest deeper
// than 128 levels" or "the arguments of {command} are not JSON: {why}", and
// with page_memory().refusal("the arguments of {command}", ...) when the
// pages' memory budget has no room for them.
Result<JsonArgs> read_args(std::string_view command, std::string_view text);
// The same, letting `text` go once it is parsed, before the arguments' own
// tree is made: a large text is never held beside both trees.
Result<JsonArgs> read_args_releasing(std::string_view command, std::string text);
// Decodes a call's raw byte body from base64: at most kByteBodyMaxBytes once
// decoded ("the byte body of {command} is larger than 67108864 bytes",
// checked before decoding), else "the byte body of {command} is not base64".
Result<Bytes> read_byte_body(std::string_view command, std::string_view base64);
// The size a byte body's base64 text decodes to, refused as read_byte_body
// refuses one too large, without decoding it.
Result<std::size_t> byte_body_size(std::string_view command, std::string_view base64);
// How a call's byte body of `bytes` bytes takes its room in the pages'
// budget, for its page (this thread's MemoryBudget::PageTurn), in the window
// system and the headless program alike: it is given room at once when it
// fits; else, when it may wait (`wait`: off the main thread), it waits for
// room in its page's turn as other requests do (refused only as the head
// that nothing moves for, MemoryBudget). nullopt when it was refused:
// the call is refused with page_memory().refusal("the byte body of
// {command}", bytes).
std::optional<MemoryBudget::Lease> take_body_room(std::size_t bytes, bool wait = true);
// What a call holds of the page-memory budget beyond its arguments, for as
// long as the call (or a copy of it) lives: the lease of a raw byte body.
using CallMemory = std::shared_ptr<MemoryBudget::Lease>;
// Leases the memory of a decoded byte body of `bytes` bytes on the main
// thread (take_body_room, never waiting); fails with page_memory().refusal(
// "the byte body of {command}", ...) when the budget has no room.
Result<CallMemory> hold_byte_body(std::string_view command, std::size_t bytes);
// Reads a payload (bytes beside a call's arguments) from base64, bounded and
// refused as a raw byte body is ("the byte body of {command} ..."), and
// holds its memory: the payload and its lease.
Result<std::pair<Payload, CallMemory>> read_payload(std::string_view command, std::string_view base64);
// The same for arguments that are part of a document read already (at a
// depth the caller has bounded), leased as read_args leases them.
Result<JsonArgs> args_of(std::string_view command, json::Value value);

// An answer that is JSON text already (a large reply built straight into its
// text, without a tree), with the page-memory lease that covers it; the lease
// goes with the text until the answer has been delivered.
struct RawJson {
  std::string text;
  MemoryBudget::Lease lease;
};
// The room a raw answer's producer keeps free at the end of its text: the
// bridge wraps its envelope around the text without moving it.
inline constexpr std::size_t kRawJsonSlack = 64;

// An answer of bytes (a file's contents, an image's pixels) that travels to the page as bytes,
// never as JSON: the page gets a Uint8Array, or a string when `text` says the
// bytes are UTF-8 text (checked by whoever answers). The lease covers the
// bytes; it goes with them until the page has them. The window system makes
// no copy of its own: it hands them over in pieces from where they are (the
// headless writer a line at a time, WebKit reading its stream a piece at a
// time).
//
// Bytes that something else holds already, its memory counted (a held
// picture's pixels), are answered without a copy: `held` keeps them, and
// with them what counts them, until the page has them, and `bytes` stays
// empty (ByteAnswer::shared), so such an answer needs no room of its own.
struct ByteAnswer {
  std::string bytes;
  bool text = false;
  MemoryBudget::Lease lease;
  std::shared_ptr<const void> held{};
  std::string_view held_bytes{};

  // An answer of `bytes`, which `owner` keeps (and counts) until let go.
  static ByteAnswer shared(std::shared_ptr<const void> owner, std::string_view bytes) {
    ByteAnswer answer;
    answer.held = std::move(owner);
    answer.held_bytes = bytes;
    return answer;
  }
  // The bytes answered, wherever they are.
  std::string_view data() const { return held ? held_bytes : std::string_view(bytes); }
};

// Answers a call at most once, from any thread. Later answers are ignored
// (they return false). A raw answer goes to the raw sink where there is one;
// elsewhere it is read back into a value for the plain sink (its text is the
// writer's own, so it reads; a text that does not is answered as an error). A
// byte answer goes to the byte sink where there is one; elsewhere it becomes a
// value (a list of numbers, or a string) for the plain sink.
//
// What a sink may throw: only an exception raised before anything of the
// answer reached the page (its text could not be made, std::bad_alloc above
// all). The call is then open again (answered() is false, a later answer is
// taken) and the exception goes on to whoever answered, who answers the call
// otherwise (commands::reject_thrown: "not enough memory to answer
// {command}"); the same holds for the value a fallback above makes before its
// sink runs. Once anything reached the page a sink does not throw: it ends the
// answer itself, with an error where the rest cannot be made. A sink given an
// error (ok false) never throws: where that error's text cannot be made it
// settles the call with a fixed error made without allocating.
class Responder {
 public:
  using Sink = std::function<void(bool ok, OrderedJson value)>;
  using RawSink = std::function<void(bool ok, RawJson text)>;
  using ByteSink = std::function<void(ByteAnswer answer)>;
  Responder() = default;
  explicit Responder(Sink sink, RawSink raw = {}, ByteSink bytes = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(raw), std::move(bytes))) {}

  bool resolve(OrderedJson value) const { return answer(true, std::move(value)); }
  bool reject(OrderedJson value) const { return answer(false, std::move(value)); }
  bool resolve_raw(RawJson text) const;
  bool resolve_bytes(ByteAnswer answer) const;
  // True from the moment an answer is taken, unless its sink then threw.
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    State(Sink s, RawSink r, ByteSink b) : sink(std::move(s)), raw(std::move(r)), bytes(std::move(b)) {}
    Sink sink;
    RawSink raw;
    ByteSink bytes;
    // Set while an answer is being given and once it has been; cleared again
    // when the sink threw.
    std::atomic<bool> done{false};
  };
  bool answer(bool ok, OrderedJson value) const;
  // Takes the call's one answer and runs `give` on it; when `give` throws the
  // call is open again and the exception goes on.
  template <class Give>
  bool take(Give&& give) const;
  std::shared_ptr<State> state_;
};

}  // namespace quorlin::platform
