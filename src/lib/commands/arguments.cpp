/*
 * Builds the error messages that readers of command arguments share and finds a named argument in
 * a call's body, which is either arguments read from page text or a JSON value. reject_thrown
 * turns an exception from a command's work into the call's rejection.
 */
#include "lib/commands/arguments.h"

#include <new>

#include <fmt/format.h>

namespace quorlin::shell::commands {

std::string invalid_argument(const platform::CommandCall& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name(), reason);
}

std::string missing_argument(const platform::CommandCall& call, std::string_view key) {
  // Key and command both appear twice: "invalid args `count` for command `set_badge_count`:
  // command set_badge_count missing required key count".
  return invalid_argument(call, key, fmt::format("command {} missing required key {}", call.name(), key));
}

std::string out_of_memory_message(const platform::CommandCall& call) {
  return fmt::format("not enough memory to answer {}", call.name());
}

void reject_thrown(const platform::CommandCall& call, std::exception_ptr thrown) noexcept {
  try {
    // The outer try takes what the rejection itself throws, such as running out of memory while
    // formatting, so the function stays noexcept.
    try {
      std::rethrow_exception(std::move(thrown));
    } catch (const std::bad_alloc&) {
      call.reject(platform::OrderedJson(out_of_memory_message(call)));
    } catch (const std::exception& e) {
      call.reject(platform::OrderedJson(e.what()));
    } catch (...) {
      call.reject(platform::OrderedJson(fmt::format("{} failed", call.name())));
    }
  } catch (...) {
    // Not even the refusal could be made; the call stays unanswered rather
    // than the process ending.
  }
}

Result<Argument> find_argument(const platform::CommandCall& call, std::string_view key, NullIs null) {
  if (const auto* args = std::get_if<platform::JsonArgs>(&call.body())) {
    // An empty argument set and a root that is not an object both mean the key is not given.
    if (!*args) return Argument{};
    const json::Value root = (*args)->root();
    if (root.kind() != json::Kind::Object) return Argument{};
    for (const json::Member& m : root.members()) {
      // The first member with the exact name wins; later duplicates are not looked at.
      if (m.name != key) continue;
      if (null == NullIs::Absent && m.value.is_null()) return Argument{};
      return Argument{nullptr, m.value};
    }
    return Argument{};
  }
  const auto* body = std::get_if<platform::Json>(&call.body());
  // Neither form means the body is raw bytes, which have no named members.
  if (body == nullptr) {
    return fail(invalid_argument(
        call, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name(), key)));
  }
  if (!body->is_object()) return Argument{};
  const auto it = body->find(key);
  if (it == body->end() || (null == NullIs::Absent && it->is_null())) return Argument{};
  return Argument{&*it, std::nullopt};
}

}  // namespace quorlin::shell::commands
