// Finding one named argument of a call, for every reader of named arguments:
// the command binding (binding.h) and the facility kit
// (facilities/kit.h). Both answer a faulty argument with
//
//   invalid args `{key}` for command `{command}`: {reason}
//
// where the reason of a required argument that was not given is
// "command {command} missing required key {key}" and that of a call whose
// body is raw bytes is
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
#pragma once

#include <exception>

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "util/json.h"
#include "util/result.h"

namespace quorlin::shell::commands {

// Whether a member that is JSON null counts as not given or as a value.
enum class NullIs : bool { Absent, Value };

// One named argument as found: in arguments read from a page's text (`arg`)
// or in a body given as a value (`value`); neither when it is not given.
struct Argument {
  const platform::Json* value = nullptr;
  std::optional<json::Value> arg;

  bool found() const { return value != nullptr || arg.has_value(); }
};

// The member `key` of the call's JSON body (exact name); not found when the
// body has no such member, is not an object, or (with NullIs::Absent) the
// member is null. Fails with the bytes-payload message when the body is raw
// bytes.
Result<Argument> find_argument(const platform::CommandCall& call, std::string_view key, NullIs null);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_argument(const platform::CommandCall& call, std::string_view key, std::string_view reason);
// The message of a required argument that was not given.
std::string missing_argument(const platform::CommandCall& call, std::string_view key);

// "not enough memory to answer {command}": a call whose work ran out of
// memory (std::bad_alloc).
std::string out_of_memory_message(const platform::CommandCall& call);

// Answers a call whose work threw `thrown`: std::bad_alloc with
// out_of_memory_message, another exception with its text. Called once the
// work's own memory has been let go (from a catch block); never throws, and
// leaves the call unanswered only when not even that answer can be made.
void reject_thrown(const platform::CommandCall& call, std::exception_ptr thrown) noexcept;

}  // namespace quorlin::shell::commands
