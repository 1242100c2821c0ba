/*
 * Keeps launches under a mutex until a handler exists; set_handler takes the queue and replays it
 * in arrival order.
 */
#include "platform/launch_handoff.h"

#include <utility>

namespace quorlin::platform {

void LaunchHandoff::set_handler(SingleInstance::Handler handler) {
  std::vector<LaunchRequest> waiting;
  {
    std::lock_guard lock(mu_);
    handler_ = handler;
    waiting.swap(waiting_);
  }
  if (handler) {
    for (const auto& launch : waiting) handler(launch);
  }
}

void LaunchHandoff::deliver(LaunchRequest launch) {
  SingleInstance::Handler handler;
  {
    std::lock_guard lock(mu_);
    if (!handler_) {
      waiting_.push_back(std::move(launch));
      return;
    }
    handler = handler_;
  }
  // Called after the lock is released, so the handler may itself call deliver or set_handler.
  handler(launch);
}

}  // namespace quorlin::platform
