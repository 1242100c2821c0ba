// Command calls, asset requests and the virtual clock.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "lib/facilities/page_lanes.h"
#include "lib/headless/session.h"
#include "lib/headless/waiting_bodies.h"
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

// The request's `bytes` text, read from the tree (a string: checked first),
// or from its line where it was read apart.
std::string_view bytes_member(const Session& s) {
  if (s.bytes_apart) return std::string_view(*s.line).substr(s.bytes_apart->at, s.bytes_apart->size);
  std::string_view text;
  for (const json::Member& m : s.request->root().members()) {
    if (m.name == "bytes") text = m.value.as_string();
  }
  return text;
}

// What a call is made of once read: handed to the main thread by hand_over.
struct CallParts {
  OrderedJson id;
  std::string command, label;
  platform::PageUrl url;  // the document's, shared: never copied or parsed again per call
  std::uint64_t document = 0;  // the document that sent it
  platform::CommandBody body = nlohmann::json::object();
  platform::CallMemory memory;
  platform::Payload payload;
};

// Hands a call to the main thread with a place among the calls ahead, given
// back once the main thread has taken the call (or dropped it unrun). `hold`
// (a window's hold on its later lines) goes once the main thread has made
// the call, so that what is handled after it sees it made.
void hand_over(platform::AppHandle app, const std::shared_ptr<CallsAhead>& ahead, platform::QueueEventLoop& loop,
               CallParts parts, std::shared_ptr<void> hold = nullptr) {
  auto to = std::make_shared<const AnswerTo>(
      AnswerTo{parts.id.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), parts.command});
  platform::Responder responder([to](bool ok, OrderedJson value) { emit_answer(*to, ok, value); },
                                [to](bool ok, platform::RawJson raw) { emit_raw_answer(*to, ok, raw.text); },
                                [to](platform::ByteAnswer answer) { emit_byte_answer(*to, answer); });
  platform::CommandCall call(parts.command, platform::WebviewInfo{parts.label, parts.label, parts.url, parts.document},
                            std::move(parts.body), std::move(responder), std::move(parts.memory),
                            std::move(parts.payload));
  ahead->enter(loop);
  std::shared_ptr<void> place(nullptr, [ahead](void*) { ahead->leave(); });
  (void)loop.post([app = std::move(app), call = std::move(call), place, hold = std::move(hold)]() mutable {
    app.invoke(std::move(call));
    hold.reset();
  });
}

// A byte body that found no room at once waits for it on a thread of its
// own, as the window system reads a body off its main thread
// (platform::take_body_room), and is decoded there, so that the lines of
// other windows are handled meanwhile. Its text waits in the line it came
// in (a large one: moved, not copied), or on disk past what may wait in
// memory (WaitingText); a body past both is refused at once.
void wait_for_body_room(Session& s, const std::string& page, CallParts& parts, std::string_view base64,
                        std::size_t size, bool payload) {
  const std::string refusal = platform::page_memory().refusal(fmt::format("the byte body of {}", parts.command), size);
  // The line itself when the text was read apart from it (taken only when
  // the text waits in it), else a copy of the text.
  std::string copy;
  std::string* line = s.line;
  std::size_t at = 0;
  if (s.bytes_apart && s.line != nullptr) {
    at = s.bytes_apart->at;
  } else {
    copy = std::string(base64);
    line = &copy;
  }
  auto kept = WaitingText::keep(*line, at, base64.size());
  if (!kept) {
    if (!kept.error().full) {
      return emit_error(fmt::format("the byte body of {} {}", parts.command, kept.error().reason), parts.id);
    }
    return emit_error(refusal, parts.id);
  }
  // The window's later lines (and a `settle`) wait until this call has been
  // made, so that a page's calls keep their order while its bytes wait; and
  // the end of the input, or of the program, waits for it too. The other
  // lines that are not calls pass it.
  std::shared_ptr<void> hold;
  if (s.queue != nullptr) {
    s.queue->hold(parts.label);
    // Released once the call has been made: the ends of its window's
    // documents waiting for it are then looked at again.
    hold = std::shared_ptr<void>(nullptr, [queue = s.queue, ends = s.ends, sender = parts.label](void*) {
      queue->release(sender);
      if (ends != nullptr) ends->settle(sender);
    });
  }
  const OrderedJson id = parts.id;
  auto text = std::make_shared<WaitingText>(std::move(kept).value());
  auto wait = [app = s.app, ahead = s.ahead, loop = &s.platform.loop(), page, parts = std::move(parts), text, size,
               payload, hold]() mutable {
    const platform::MemoryBudget::PageTurn turn(page);
    if (std::optional<std::string> reason = text->to_disk()) {
      return emit_error(fmt::format("the byte body of {} {}", parts.command, *reason), parts.id);
    }
    std::optional<platform::MemoryBudget::Lease> room = platform::take_body_room(size);
    if (!room) {
      text.reset();
      return emit_error(platform::page_memory().refusal(fmt::format("the byte body of {}", parts.command), size),
                        parts.id);
    }
    Result<platform::Bytes> decoded = text->decode(parts.command);
    text.reset();
    if (!decoded) return emit_error(decoded.error(), parts.id);
    parts.memory = std::make_shared<platform::MemoryBudget::Lease>(std::move(*room));
    if (payload) {
      parts.payload = std::make_shared<const platform::Bytes>(std::move(decoded).value());
    } else {
      parts.body = std::move(decoded).value();
    }
    hand_over(std::move(app), ahead, *loop, std::move(parts), std::move(hold));
  };
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error&) {
    emit_error(refusal, id);
  }
}

void invoke(Session& s, const nlohmann::json& req) {
  OrderedJson id = req.contains("id") ? OrderedJson(req["id"]) : OrderedJson(nullptr);
  if (!req["invoke"].is_string()) return emit_error("`invoke` must be a command name", id);
  if (req.contains("window") && !req["window"].is_string()) return emit_error("`window` must be a window label", id);
  std::string label = req.value("window", std::string("main"));
  if (req.contains("url") && !req["url"].is_string()) return emit_error("`url` must be a string", id);
  // The window's page as its document keeps it: its address is not copied
  // or read again for each call. A call put before its window's document
  // went is that document's, however late it is taken (DocumentEnds).
  platform::PageUrl url;
  std::uint64_t document = 0;
  if (auto gone = s.ends != nullptr ? s.ends->sent_from(label, s.serial) : std::nullopt) {
    document = gone->document;
    url = std::move(gone->url);
  } else {
    auto shown = s.platform.on_main([&s, &label] { return s.platform.windows().shown_document(label); });
    if (shown && *shown) {
      document = (*shown)->document;
      url = (*shown)->url;
      if (s.ends != nullptr) s.ends->shown(label, document, url);
    } else {
      url = start_page();
    }
  }
  if (req.contains("url")) url = req["url"].get<std::string>();
  const std::string command = req["invoke"].get<std::string>();
  // What the call's arguments and bytes hold is its page's.
  std::string page = shell::facilities::page_turn(platform::WebviewInfo{label, label, url});
  const platform::MemoryBudget::PageTurn turn(page);
  CallParts parts;
  parts.id = id;
  parts.command = command;
  parts.label = label;
  parts.url = url;
  parts.document = document;
  const bool with_args = req.contains("args");
  if (req.contains("bytes")) {
    // Bytes beside arguments are the call's payload, as the page's scripts
    // send a write's data; bytes alone its body. They take their room
    // before they are decoded, at once when it fits, else waiting for it
    // apart from the other lines.
    if (!req["bytes"].is_string()) return emit_error("`bytes` must be base64 text", id);
    const std::string_view base64 = bytes_member(s);
    Result<std::size_t> size = platform::byte_body_size(command, base64);
    if (!size) return emit_error(size.error(), id);
    std::optional<platform::MemoryBudget::Lease> room = platform::take_body_room(*size, false);
    if (!room) {
      if (with_args) {
        auto args = platform::args_of(command, args_member(s));
        if (!args) return emit_error(args.error(), id);
        parts.body = std::move(args).value();
      }
      return wait_for_body_room(s, page, parts, base64, *size, with_args);
    }
    auto decoded = platform::read_byte_body(command, base64);
    if (!decoded) return emit_error(decoded.error(), id);
    parts.memory = std::make_shared<platform::MemoryBudget::Lease>(std::move(*room));
    if (with_args) {
      parts.payload = std::make_shared<const platform::Bytes>(std::move(decoded).value());
    } else {
      parts.body = std::move(decoded).value();
    }
  }
  if (with_args) {
    auto args = platform::args_of(command, args_member(s));
    if (!args) return emit_error(args.error(), id);
    parts.body = std::move(args).value();
  }
  hand_over(s.app, s.ahead, s.platform.loop(), std::move(parts));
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
