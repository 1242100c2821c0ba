// The shape of the application's commands as data: for each command its
// name, the thread it runs on, its parameters in order and the kind of its
// reply, with the binding that reads the parameters, calls the operation and
// answers the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace quorlin::shell::commands {

// Where a command runs: inside the dispatcher on the main thread, or as a
// task on the async runtime (which reads the arguments and answers).
enum class Thread : std::uint8_t { Main, Task };

// The JSON form of a successful answer.
enum class Reply : std::uint8_t {
  Null,            // null
  Bool,            // true / false
  Integer,         // a JSON integer
  String,          // a JSON string
  OptionalString,  // a JSON string or null
  Record,          // a JSON object with a fixed member order
  List,            // a JSON array
  Never,           // the call is never answered
};

// Parameters the binding takes from the call itself.
enum class Supplied : std::uint8_t {
  App,      // the application handle
  Window,   // the window holding the calling web view
  Webview,  // the calling web view
  Manager,  // the managed recording manager
};

// Kinds of named arguments read from the call's JSON body.
enum class ArgKind : std::uint8_t {
  String,
  OptionalString,
  Bool,
  OptionalBool,
  Number,  // a 64-bit float; integers are converted
  I32,
  U32,
  Object,  // a JSON object with any members
  Record,
  OptionalRecord,
  List,
};

// One parameter of a command: supplied by the binding, or a named argument.
struct Param {
  std::optional<Supplied> supplied;  // set for a supplied parameter
  std::string_view json_name;        // a named argument's camelCase name
  ArgKind kind = ArgKind::String;    // a named argument's kind
};

// What a binding works with: the application and the call.
struct Invocation {
  const platform::AppHandle& app;
  const platform::CommandCall& call;
};

struct CommandSpec {
  std::string_view name;
  Thread thread = Thread::Main;
  Reply reply = Reply::Null;
  std::vector<Param> params;  // supplied ones first, then named, in reading order
  // Reads the parameters, calls the operation and answers the call.
  std::function<void(const Invocation&)> run;
};

// All commands, one entry each.
std::span<const CommandSpec> command_table();

// The command of exactly this name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace quorlin::shell::commands
