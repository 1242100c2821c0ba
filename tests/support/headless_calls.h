// Calls sent to a quorlin-headless process without waiting, and their
// answers found later, in whatever order they came.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "headless_process.h"

namespace quorlin::test_support {

// Sends the SQL facility's `command` (as "plugin:sql|COMMAND") with `id`
// from `window`; its answer is read later with answer_of().
inline void send_call(quorlin::testing::HeadlessProcess& app, int id, const std::string& command,
                      const nlohmann::json& args, const std::string& window = "main") {
  app.send({{"id", id}, {"invoke", "plugin:sql|" + command}, {"window", window}, {"args", args}});
}

// The answer to the call `id` sent earlier, among the lines already read or
// still to come (null when the process ended first).
inline nlohmann::json answer_of(quorlin::testing::HeadlessProcess& app, int id) {
  for (const auto& line : app.seen()) {
    if (line.contains("id") && line["id"] == id && line.contains("ok")) return line;
  }
  return app.read_until([id](const auto& line) { return line.contains("id") && line["id"] == id && line.contains("ok"); });
}

}  // namespace quorlin::test_support
