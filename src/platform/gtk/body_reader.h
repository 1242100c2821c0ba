// The body of a page's call to the application's own scheme (a write's
// bytes), read off the main thread into memory the pages' budget covers: the
// arguments' text first, then the bytes, each straight into its own buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/command.h"
#include "util/result.h"

typedef struct _GInputStream GInputStream;

namespace quorlin::platform::gtk {

struct CallBody {
  std::string args;  // the arguments' JSON text (empty when the body is bytes alone)
  Bytes bytes;
  CallMemory memory;  // covers `bytes` (the arguments lease their own as they are read)
};

// Reads `stream` on a worker thread: `args_size` bytes of arguments, then
// exactly `bytes_size` bytes, waiting in the page's turn for room in the
// budget; more or fewer bytes than declared are refused. `done` runs on the
// main thread with the body or the refusal's text ("the byte body of
// {command} ..."). Takes a reference to the stream.
void read_call_body(GInputStream* stream, std::string command, std::string page, std::size_t args_size,
                    std::size_t bytes_size, std::function<void(Result<CallBody>)> done);

}  // namespace quorlin::platform::gtk
