#include "lib/commands/arguments.h"

#include <fmt/format.h>

namespace quorlin::shell::commands {

std::string invalid_argument(const platform::CommandCall& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name(), reason);
}

std::string missing_argument(const platform::CommandCall& call, std::string_view key) {
  return invalid_argument(call, key, fmt::format("command {} missing required key {}", call.name(), key));
}

Result<const platform::Json*> find_argument(const platform::CommandCall& call, std::string_view key, NullIs null) {
  const auto* body = std::get_if<platform::Json>(&call.body());
  if (body == nullptr) {
    return fail(invalid_argument(
        call, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name(), key)));
  }
  if (!body->is_object()) return nullptr;
  const auto it = body->find(key);
  if (it == body->end() || (null == NullIs::Absent && it->is_null())) return nullptr;
  return &*it;
}

}  // namespace quorlin::shell::commands
