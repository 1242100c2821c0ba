#include <string>

#include "lib/headless/session.h"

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

void handle_line(Session& session, const std::string& line) {
  nlohmann::json req;
  try {
    req = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return emit_error(std::string("not valid JSON: ") + e.what());
  }
  if (!req.is_object()) return emit_error("a request must be a JSON object");
  std::string known;
  for (const auto& kind : all_requests()) {
    if (req.contains(kind.key)) return kind.handle(session, req);
    known += known.empty() ? "" : ", ";
    known += kind.key;
  }
  emit_error("unknown request: expected one of " + known);
}

}  // namespace quorlin::headless
