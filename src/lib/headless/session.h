// The headless application's request handling: one JSON object per input
// line, answered by one or more JSON lines on standard output. Requests are
// grouped by subject, each group in a file of its own; `all_requests` lists
// the groups. See docs/headless-protocol.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "lib/headless/document_ends.h"
#include "platform/headless/headless_platform.h"
#include "util/json.h"
#include "util/turn_queue.h"

namespace quorlin::headless {

using platform::OrderedJson;

// Output lines are written whole, one at a time, in the order their writers
// came to write them (first come, first written, whatever the thread).

// Writes one output line (thread-safe; invalid UTF-8 is replaced).
void emit_line(const OrderedJson& line);
// Waits at most `limit` until every line given to the output is written.
void drain_output(std::chrono::milliseconds limit);
// Writes `{"error": why}`, or `{"id": ID, "error": why}` when the refused
// request has an id: `id` when not null, else the id of the request being
// handled on this thread (handle_line).
void emit_error(const std::string& why, const OrderedJson& id = nullptr);
// While it lives, emit_error on this thread names `id` (handle_line).
class RequestId {
 public:
  explicit RequestId(const OrderedJson& id);
  ~RequestId();
  RequestId(const RequestId&) = delete;
  RequestId& operator=(const RequestId&) = delete;

 private:
  const OrderedJson* previous_;
};
// The id of a request line from its start alone, when `id` is its first
// member and a number or a string ({"id": 7, ...}); null otherwise.
OrderedJson leading_id(std::string_view start);

// Whom a call's answer lines go to: the call's id as JSON text and the
// command's name, made when the call is read, so that an answer can always be
// written.
struct AnswerTo {
  std::string id;
  std::string command;
};

// The answer writers. Each builds a line before it writes any of it. Where an
// answer's first line cannot be built (std::bad_alloc) it throws with nothing
// written, so the call stays open for its error (see platform::Responder); an
// error whose line cannot be built is written as the fixed line
// `{"id": ID, "ok": false, "error": "not enough memory to answer NAME"}`,
// made without allocating.

// `{"id": ID, "ok": OK, "value"|"error": V}`.
void emit_answer(const AnswerTo& to, bool ok, const OrderedJson& value);
// The same, for a value or error that is JSON text already.
void emit_raw_answer(const AnswerTo& to, bool ok, const std::string& json_text);
// A byte answer: `{"id": ID, "ok": true, "bytes": BASE64}`, or for a text
// answer `{"id": ID, "ok": true, "value": TEXT}`. An answer larger than
// kAnswerPieceBytes goes out in pieces of at most that many bytes, each a
// line of its own with `"more": true` but the last, so that other lines are
// written between them; a failure after the first piece ends the answer with
// the error line. Only one piece is built at a time.
void emit_byte_answer(const AnswerTo& to, const platform::ByteAnswer& answer);
// How many bytes of a byte answer one line carries at most: whole groups of
// three bytes (base64 pieces join without padding between them).
inline constexpr std::size_t kAnswerPieceBytes = 3 * 64 * 1024;

// Makes answer lines fail as when memory runs short: of the answer lines
// built from now on, the first `skip` are built, the next `fail` fail
// (std::bad_alloc while the line is built). A fixed out-of-memory line is
// never built and counts for neither.
void fail_answer_lines(std::uint64_t skip, std::uint64_t fail);

// How many calls the request handling has handed to the main thread that
// it has not yet taken: the handling waits while kCallsAhead are, so that
// calls queue in the turns of their windows (see TurnQueue in main), not
// behind one another on the main thread.
class CallsAhead {
 public:
  static constexpr std::size_t kCallsAhead = 8;
  // Waits for a place (or until `loop` stops).
  void enter(const platform::QueueEventLoop& loop);
  void leave();

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::size_t ahead_ = 0;
};

struct Session {
  platform::HeadlessPlatform& platform;
  platform::AppHandle app;
  std::shared_ptr<CallsAhead> ahead = std::make_shared<CallsAhead>();
  // The request being handled, as read (while a handler runs).
  const json::Document* request = nullptr;
  // Its line, which a handler may take (a call whose byte body waits keeps
  // the line it came in rather than a copy of its text).
  std::string* line = nullptr;
  // Where in `line` a large byte text stands when it was read apart from
  // the tree (ByteTextApart): the tree then holds an empty string for it.
  struct Span {
    std::size_t at = 0, size = 0;
  };
  std::optional<Span> bytes_apart = std::nullopt;
  // The queue the lines wait in: a call whose bytes wait for memory holds
  // its window's later lines there (and a `settle`), until it has been made
  // (text::TurnQueue::hold); the other lines that are not calls pass it.
  text::TurnQueue* queue = nullptr;
  // The ends of windows' documents whose calls are not all handed over,
  // and the place in the input of the line being handled (Item::serial).
  std::shared_ptr<DocumentEnds> ends = nullptr;
  std::uint64_t serial = 0;
};

// A request kind: handles the lines whose object has the member `key`.
struct RequestKind {
  const char* key;
  void (*handle)(Session&, const nlohmann::json& request);
};

// Groups of requests.
std::vector<RequestKind> core_requests();  // invoke, fetch, advance_ms, settle, answer_faults
std::vector<RequestKind> desktop_requests();  // tray_click, menu_item
std::vector<RequestKind> window_requests();  // windows, fail, monitors, window_event
std::vector<RequestKind> audio_requests();   // audio_input
std::vector<RequestKind> update_requests();  // dialog_answer
std::vector<RequestKind> integration_requests();  // second_launch, shortcut, pick_files

// Every request kind, in the order in which members are looked for.
const std::vector<RequestKind>& all_requests();

// Handles one input line; a handler may take it (it is then left empty).
void handle_line(Session& session, std::string& line);

// Which queue an input line waits in before it is handled: a call
// (`invoke`) waits in its window's (`window`, default "main"), taken in
// turns with the other windows' calls, its label read as it means however
// it is spelled (escapes and all); every other line (or a call whose
// `window` is no valid string) keeps its place among all lines. `id` is the line's id for a refusal (null when it has none that a
// quick look finds).
struct LineRoute {
  std::optional<std::string> window;
  OrderedJson id;
  // A `settle` request: unlike every other line that is not a call, it
  // waits for the windows' held calls (text::TurnQueue), waiting being its
  // purpose.
  bool waits_for_held = false;
};
LineRoute route_line(std::string_view line);

// What the calls of one window waiting to be handled may hold, and those of
// all windows together (with the other lines waiting); a line of more than
// kQueuedLineMaxBytes counts as that much to its window, and its whole
// length to all windows until it has been handled (text::TurnQueue).
inline constexpr std::size_t kWindowQueueBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kQueueBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kQueuedLineMaxBytes = 1024 * 1024;

// How long one input line may be: a call's arguments at their largest, with
// room for the request around them.
inline constexpr std::size_t kRequestMaxBytes = 128 * 1024 * 1024;
// A call's byte text of at least this many bytes is not read into the tree
// of its line (a plain base64 string is what the strict reader would take it
// for): it is decoded from the line, which waits whole (moved, not copied)
// when the body waits for its room.
inline constexpr std::size_t kByteTextApartBytes = 1024 * 1024;

// How many values one input line may hold: as many as a call's arguments
// could hold of the pages' budget (16 bytes a value, held twice: see
// platform::kArgsMemoryFactor).
inline constexpr std::size_t kRequestMaxValues = platform::kPageMemoryBytes / (16 * platform::kArgsMemoryFactor);

}  // namespace quorlin::headless
