// Command calls, asset requests and the virtual clock.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/facilities/page_lanes.h"
#include "lib/headless/session.h"
#include "platform/origin.h"
#include "util/encoding.h"
#include "util/text.h"

namespace quorlin::headless {

namespace {

std::string start_page() { return platform::asset_host_url("/index.html", true); }

// The request's `args` as read (the last one, when given twice, as the
// request's other members).
json::Value args_member(const Session& s) {
  std::optional<json::Value> args;
  for (const json::Member& m : s.request->root().members()) {
    if (m.name == "args") args = m.value;
  }
  return *args;
}

// The request's `bytes` text, read from the tree (a string: checked first).
std::string_view bytes_member(const Session& s) {
  std::string_view text;
  for (const json::Member& m : s.request->root().members()) {
    if (m.name == "bytes") text = m.value.as_string();
  }
  return text;
}

void invoke(Session& s, const nlohmann::json& req) {
  OrderedJson id = req.contains("id") ? OrderedJson(req["id"]) : OrderedJson(nullptr);
  if (!req["invoke"].is_string()) return emit_error("`invoke` must be a command name", id);
  if (req.contains("window") && !req["window"].is_string()) return emit_error("`window` must be a window label", id);
  std::string label = req.value("window", std::string("main"));
  // The window's page as its document keeps it: its address is not copied
  // or read again for each call.
  platform::PageUrl url;
  if (req.contains("url")) {
    if (!req["url"].is_string()) return emit_error("`url` must be a string", id);
    url = req["url"].get<std::string>();
  } else if (auto w = s.app.get_window(label)) {
    auto current = w->shown_page();
    url = current ? current.value() : platform::PageUrl(start_page());
  } else {
    url = start_page();
  }
  // What the call's arguments and bytes hold is its page's.
  const platform::MemoryBudget::PageTurn turn(shell::facilities::page_turn(platform::WebviewInfo{label, label, url}));
  platform::CommandBody body = nlohmann::json::object();
  platform::CallMemory memory;
  platform::Payload payload;
  if (req.contains("bytes") && req.contains("args")) {
    // Bytes beside the arguments: the call's payload, as the page's
    // scripts send a write's data.
    if (!req["bytes"].is_string()) return emit_error("`bytes` must be base64 text", id);
    auto read = platform::read_payload(req["invoke"].get<std::string>(), bytes_member(s));
    if (!read) return emit_error(read.error(), id);
    payload = std::move(read->first);
    memory = std::move(read->second);
    auto args = platform::args_of(req["invoke"].get<std::string>(), args_member(s));
    if (!args) return emit_error(args.error(), id);
    body = std::move(args).value();
  } else if (req.contains("bytes")) {
    if (!req["bytes"].is_string()) return emit_error("`bytes` must be base64 text", id);
    auto decoded = platform::read_byte_body(req["invoke"].get<std::string>(), bytes_member(s));
    if (!decoded) return emit_error(decoded.error(), id);
    auto held = platform::hold_byte_body(req["invoke"].get<std::string>(), decoded->size());
    if (!held) return emit_error(held.error(), id);
    memory = std::move(held).value();
    body = std::move(decoded).value();
  } else if (req.contains("args")) {
    auto args = platform::args_of(req["invoke"].get<std::string>(), args_member(s));
    if (!args) return emit_error(args.error(), id);
    body = std::move(args).value();
  }
  auto to = std::make_shared<const AnswerTo>(
      AnswerTo{id.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), req["invoke"].get<std::string>()});
  platform::Responder responder([to](bool ok, OrderedJson value) { emit_answer(*to, ok, value); },
                                [to](bool ok, platform::RawJson raw) { emit_raw_answer(*to, ok, raw.text); },
                                [to](platform::ByteAnswer answer) { emit_byte_answer(*to, answer); });
  platform::CommandCall call(req["invoke"].get<std::string>(), platform::WebviewInfo{label, label, url},
                            std::move(body), std::move(responder), std::move(memory), std::move(payload));
  // Handed to the main thread with a place among the calls ahead, given
  // back once the main thread has taken the call (or dropped it unrun).
  s.ahead->enter(s.platform.loop());
  std::shared_ptr<void> place(nullptr, [ahead = s.ahead](void*) { ahead->leave(); });
  (void)s.platform.loop().post([app = s.app, call = std::move(call), place]() mutable {
    app.invoke(std::move(call));
  });
}

void fetch(Session& s, const nlohmann::json& req) {
  if (!req["fetch"].is_string()) return emit_error("`fetch` must be a URL");
  std::string url = req["fetch"].get<std::string>();
  auto app = s.app;
  auto response = s.platform.on_main([app, url] { return app.core()->on_asset_request(url); });
  OrderedJson out;
  out["fetch"] = url;
  if (!response) {
    out["error"] = response.error();
    return emit_line(out);
  }
  const auto& r = response.value();
  out["status"] = r.status;
  OrderedJson headers = OrderedJson::object();
  if (!r.mime_type.empty()) headers["Content-Type"] = r.mime_type;
  for (const auto& [name, value] : r.headers) headers[name] = value;
  out["headers"] = std::move(headers);
  out["length"] = r.body.size();
  out["sha256"] = encoding::hex_encode(encoding::sha256(r.body));
  bool text = r.mime_type.rfind("text/", 0) == 0 || r.mime_type.find("json") != std::string::npos ||
              r.mime_type.find("javascript") != std::string::npos || r.mime_type.find("svg") != std::string::npos;
  if (text && text::is_valid_utf8(r.body)) out["body"] = r.body;
  emit_line(out);
}

void advance(Session& s, const nlohmann::json& req) {
  if (!req["advance_ms"].is_number_unsigned() && !req["advance_ms"].is_number_integer()) {
    return emit_error("`advance_ms` must be a whole number of milliseconds");
  }
  platform::VirtualClock* clock = s.platform.virtual_clock();
  if (!clock) return emit_error("the clock is real; start with the virtual clock to advance it");
  const auto& n = req["advance_ms"];
  if (n.is_number_integer() && !n.is_number_unsigned() && n.get<std::int64_t>() < 0) {
    return emit_error("`advance_ms` must not be negative");
  }
  const auto ms = n.get<std::uint64_t>();
  // Checked before any multiplication: a step is taken only when the clock
  // can stand at its end.
  const auto room = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(clock->room()).count());
  if (ms > room) {
    return emit_error(fmt::format("`advance_ms` {} is more than the virtual clock can represent: at most {} from now",
                                  ms, room));
  }
  s.platform.advance(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  OrderedJson out;
  out["advanced_ms"] = ms;
  emit_line(out);
}

// {"answer_faults": {"skip": S, "fail": N}}
void answer_faults(Session&, const nlohmann::json& req) {
  const auto& faults = req["answer_faults"];
  if (!faults.is_object()) return emit_error("`answer_faults` must be an object");
  std::uint64_t counts[2] = {0, 0};
  const char* names[2] = {"skip", "fail"};
  for (int i = 0; i < 2; ++i) {
    if (!faults.contains(names[i])) continue;
    if (!faults[names[i]].is_number_unsigned()) {
      return emit_error(fmt::format("`answer_faults.{}` must be a whole number", names[i]));
    }
    counts[i] = faults[names[i]].get<std::uint64_t>();
  }
  fail_answer_lines(counts[0], counts[1]);
  OrderedJson out;
  out["answer_faults"] = counts[1];
  emit_line(out);
}

void settle(Session& s, const nlohmann::json&) {
  OrderedJson out;
  out["settled"] = s.platform.settle();
  emit_line(out);
}

}  // namespace

std::vector<RequestKind> core_requests() {
  return {{"invoke", invoke},
          {"fetch", fetch},
          {"advance_ms", advance},
          {"settle", settle},
          {"answer_faults", answer_faults}};
}

}  // namespace quorlin::headless
