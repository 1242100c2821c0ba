// The body of a page's call to the application's own scheme (a write's
// bytes, or arguments larger than a message carries): its room in the
// pages' budget is taken first, off the main thread in the page's turn,
// before the body is held; then the body is read off the main thread into
// that room, the arguments' text first, then the bytes, each straight into
// its own buffer, and the arguments are parsed there too.
#pragma once

#include <cstddef>
#include <optional>
#include <functional>
#include <string>
#include <utility>

#include "platform/command.h"
#include "platform/memory_budget.h"
#include "util/result.h"

typedef struct _GInputStream GInputStream;

namespace quorlin::platform::gtk {

struct CallBody {
  std::optional<JsonArgs> args;  // the arguments, read (none when the body is bytes alone)
  Bytes bytes;
  CallMemory memory;  // the call's room (the arguments lease their own as they are read)
};

// Takes `size` bytes of room for a body of `command` on a worker thread,
// waiting in the page's turn as a read does. `done` runs on the main thread
// with the lease or the refusal's text ("the byte body of {command} needs
// ...").
void take_call_room(std::string command, std::string page, std::size_t size,
                    std::function<void(Result<MemoryBudget::Lease>)> done);

// The room of a call sent again as a message as its page goes (its bytes
// in the message), taken on a worker thread in the page's turn as
// take_call_room takes a body's, as one request: `text` bytes for the
// message's members as they are converted, and `bytes` for the bytes
// decoded from them.
// `done` runs on the main thread with both leases or the refusal's text
// ("the message of {command} needs ...").
void take_message_room(std::string command, std::string page, std::size_t text, std::size_t bytes,
                       std::function<void(Result<std::pair<MemoryBudget::Lease, MemoryBudget::Lease>>)> done);

// Reads `stream` on a worker thread into `room` (taken by take_call_room):
// `args_size` bytes of arguments when there are arguments (read_args() reads
// them there, as `page`'s), then exactly `bytes_size` bytes; more or fewer
// bytes than declared are refused. `done` runs on the main thread with the
// body (its memory: the room, less the arguments) or the refusal's text
// ("the byte body of {command} ...", or read_args()'s). Takes a reference to
// the stream.
void read_call_body(GInputStream* stream, std::string command, std::string page, MemoryBudget::Lease room,
                    std::optional<std::size_t> args_size,
                    std::size_t bytes_size, std::function<void(Result<CallBody>)> done);

}  // namespace quorlin::platform::gtk
