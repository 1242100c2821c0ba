#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/headless/session.h"
#include "util/json_peek.h"

namespace quorlin::headless {

const std::vector<RequestKind>& all_requests() {
  static const std::vector<RequestKind> all = [] {
    std::vector<RequestKind> kinds;
    for (auto group : {core_requests(), window_requests(), audio_requests(), update_requests(), desktop_requests(),
                       integration_requests()}) {
      kinds.insert(kinds.end(), group.begin(), group.end());
    }
    return kinds;
  }();
  return all;
}

namespace {

// A request wraps a call's arguments (`args`) in one level of its own.
constexpr std::size_t kRequestMaxLevels = platform::kArgsMaxLevels + 1;

// nlohmann's message without its "[json.exception.type_error.302] " tag.
std::string reason(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

void CallsAhead::enter(const platform::QueueEventLoop& loop) {
  std::unique_lock lock(mu_);
  // A stopped loop runs nothing more: the places are not waited for then.
  while (ahead_ >= kCallsAhead && !loop.stopped()) left_.wait_for(lock, std::chrono::milliseconds(50));
  ++ahead_;
}

void CallsAhead::leave() {
  std::lock_guard lock(mu_);
  --ahead_;
  left_.notify_one();
}

LineRoute route_line(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kNames{"id", "invoke", "window", "settle"};
  std::array<std::optional<std::string_view>, 4> values;
  LineRoute route;
  if (!json::peek_members(line, kNames, values)) return route;
  if (values[0] && values[0]->size() <= 4096) {
    route.id = leading_id("{\"id\":" + std::string(*values[0]) + "}");
  }
  if (!values[1]) {
    route.waits_for_held = values[3].has_value();
    return route;
  }
  if (!values[2]) {
    route.window = "main";
  } else {
    // A label means the same window however it is spelled.
    route.window = json::string_value(*values[2]);
  }
  return route;
}

namespace {

// The span of a line's large `bytes` text when the strict reader would read
// it as the very characters it holds (base64 is printable ASCII without
// quotes or escapes), and `rest`, the line with that text empty: the rest
// is read as the line would be, without going through megabytes of text.
std::optional<Session::Span> byte_text_apart(const std::string& line, std::string& rest) {
  static constexpr std::array<std::string_view, 1> kNames{"bytes"};
  std::array<std::optional<std::string_view>, 1> values;
  if (line.size() < kByteTextApartBytes || !json::peek_members(line, kNames, values) || !values[0]) return std::nullopt;
  const std::optional<std::string_view> text = json::plain_string(*values[0]);
  if (!text || text->size() < kByteTextApartBytes) return std::nullopt;
  unsigned char outside = 0;  // a byte below 0x20 or above 0x7e makes it nonzero
  for (const char c : *text) outside |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x20) >= 0x5f;
  if (outside != 0) return std::nullopt;
  const auto at = static_cast<std::size_t>(text->data() - line.data());
  rest.reserve(line.size() - text->size());
  rest.append(line, 0, at).append(line, at + text->size());
  return Session::Span{at, text->size()};
}

}  // namespace

void handle_line(Session& session, std::string& line) {
  // The tree of a line is bounded by what the pages' budget could ever hold
  // of a call's arguments: a line of more values is refused as it is parsed.
  json::ParseOptions options{kRequestMaxLevels + 1};
  options.max_values = kRequestMaxValues;
  std::string rest;
  std::optional<Session::Span> apart = byte_text_apart(line, rest);
  Result<json::Document> doc = json::parse_strict(apart ? rest : line, options);
  if (!doc && apart) {
    // Refused as the whole line is (its place in the text and all).
    apart.reset();
    std::string().swap(rest);
    doc = json::parse_strict(line, options);
  }
  if (!doc) {
    const OrderedJson id = leading_id(std::string_view(line).substr(0, 4096));
    if (doc.error().starts_with("recursion limit exceeded")) {
      return emit_error(fmt::format("a request nests deeper than {} levels ({} in `args`)", kRequestMaxLevels,
                                    platform::kArgsMaxLevels),
                        id);
    }
    if (doc.error().starts_with("document too large")) {
      return emit_error(fmt::format("a request holds more than {} values, more than pages may hold at once",
                                    kRequestMaxValues),
                        id);
    }
    return emit_error("not valid JSON: " + doc.error(), id);
  }
  if (doc->root().kind() != json::Kind::Object) return emit_error("a request must be a JSON object");
  OrderedJson id;
  for (const json::Member& m : doc->root().members()) {
    if (m.name == "id") id = m.value.to_ordered_json();
  }
  RequestId naming(id);
  // Handlers read the request as a value; the depth bound above keeps its
  // conversion and copies shallow. A call's `args` is only marked (`invoke`
  // reads it from the tree): converting a page's arguments of many MiB here
  // would keep the next line waiting for nothing.
  nlohmann::json req = nlohmann::json::object();
  for (const json::Member& m : doc->root().members()) {
    // A call's byte text is read from the tree too (an empty string here
    // keeps its type for the checks).
    if (m.name == "bytes" && m.value.kind() == json::Kind::String) {
      req["bytes"] = "";
      continue;
    }
    req[std::string(m.name)] = m.name == "args" ? nlohmann::json() : m.value.to_json();
  }
  std::string known;
  for (const auto& kind : all_requests()) {
    if (!req.contains(kind.key)) {
      known += known.empty() ? "" : ", ";
      known += kind.key;
      continue;
    }
    session.request = &doc.value();
    session.line = &line;
    session.bytes_apart = apart;
    try {
      kind.handle(session, req);
    } catch (const nlohmann::json::exception& e) {
      // A member of a type the handler did not check: the request is refused
      // like any other malformed one, and the program goes on.
      emit_error(fmt::format("malformed `{}` request: {}", kind.key, reason(e)));
    }
    session.request = nullptr;
    session.line = nullptr;
    session.bytes_apart.reset();
    return;
  }
  emit_error("unknown request: expected one of " + known);
}

}  // namespace quorlin::headless
