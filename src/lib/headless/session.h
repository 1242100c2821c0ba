// The headless application's request handling: one JSON object per input
// line, answered by one or more JSON lines on standard output. Requests are
// grouped by subject, each group in a file of its own; `all_requests` lists
// the groups. See docs/headless-protocol.md.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/headless/headless_platform.h"
#include "util/json.h"

namespace quorlin::headless {

using platform::OrderedJson;

// Writes one output line (thread-safe; invalid UTF-8 is replaced).
void emit_line(const OrderedJson& line);
// Writes an answer whose value is JSON text already:
// `{"id": ID, "ok": OK, "value"|"error": TEXT}`.
void emit_raw_answer(const OrderedJson& id, bool ok, const std::string& json_text);
// Writes a byte answer as it goes, never the whole line at once:
// `{"id": ID, "ok": true, "bytes": BASE64}`, or for a text answer
// `{"id": ID, "ok": true, "value": TEXT}`.
void emit_byte_answer(const OrderedJson& id, const platform::ByteAnswer& answer);
// Writes `{"error": why}`.
void emit_error(const std::string& why);

struct Session {
  platform::HeadlessPlatform& platform;
  platform::AppHandle app;
  // The request being handled, as read (while a handler runs).
  const json::Document* request = nullptr;
};

// A request kind: handles the lines whose object has the member `key`.
struct RequestKind {
  const char* key;
  void (*handle)(Session&, const nlohmann::json& request);
};

// Groups of requests.
std::vector<RequestKind> core_requests();  // invoke, fetch, advance_ms, settle
std::vector<RequestKind> desktop_requests();  // tray_click, menu_item
std::vector<RequestKind> window_requests();  // windows, fail, monitors, window_event
std::vector<RequestKind> audio_requests();   // audio_input
std::vector<RequestKind> update_requests();  // dialog_answer
std::vector<RequestKind> integration_requests();  // second_launch, shortcut, pick_files

// Every request kind, in the order in which members are looked for.
const std::vector<RequestKind>& all_requests();

// Handles one input line.
void handle_line(Session& session, const std::string& line);

// How long one input line may be: a call's arguments at their largest, with
// room for the request around them.
inline constexpr std::size_t kRequestMaxBytes = 128 * 1024 * 1024;

}  // namespace quorlin::headless
