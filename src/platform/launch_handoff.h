// Hands later launches to the running instance's handler: launches that
// arrive before a handler is set wait for it, in order.
#pragma once

#include <mutex>
#include <vector>

#include "platform/single_instance.h"

namespace quorlin::platform {

class LaunchHandoff {
 public:
  // Sets (or clears) the handler; launches waiting for one go to it on the
  // calling thread.
  void set_handler(SingleInstance::Handler handler);
  // Hands `launch` to the handler on the calling thread, or keeps it until
  // a handler is set.
  void deliver(LaunchRequest launch);

 private:
  std::mutex mu_;
  SingleInstance::Handler handler_;
  std::vector<LaunchRequest> waiting_;
};

}  // namespace quorlin::platform
