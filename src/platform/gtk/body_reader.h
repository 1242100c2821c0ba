// The body of a page's call to the application's own scheme (a write's
// bytes, or arguments larger than a message carries), read off the main
// thread into memory the pages' budget covers: the arguments' text first,
// then the bytes, each straight into its own buffer; the arguments are
// parsed there too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/command.h"
#include "util/result.h"

typedef struct _GInputStream GInputStream;

namespace quorlin::platform::gtk {

struct CallBody {
  std::optional<JsonArgs> args;  // the arguments, read (none when the body is bytes alone)
  Bytes bytes;
  CallMemory memory;  // covers `bytes` (the arguments lease their own as they are read)
};

// Reads `stream` on a worker thread: `args_size` bytes of arguments (when
// there are arguments; read_args() reads them there), then exactly
// `bytes_size` bytes, waiting in the page's turn for room in the budget;
// more or fewer bytes than declared are refused. `done` runs on the main
// thread with the body or the refusal's text ("the byte body of {command}
// ...", or read_args()'s). Takes a reference to the stream.
void read_call_body(GInputStream* stream, std::string command, std::string page, std::optional<std::size_t> args_size,
                    std::size_t bytes_size, std::function<void(Result<CallBody>)> done);

}  // namespace quorlin::platform::gtk
