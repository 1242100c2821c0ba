// One running instance per user: a later launch hands its command line and
// working folder to the running instance and ends before it opens a window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlin::platform {

// What a later launch hands over: its command line (program first) and its
// working folder.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role {
    kPrimary,    // this process is the running instance and now listens
    kForwarded,  // another instance runs; the launch was handed to it
  };
  // Called once for every later launch, on a thread of the facility.
  using Handler = std::function<void(const LaunchRequest&)>;

  virtual ~SingleInstance() = default;

  // Claims the instance for this launch. When another instance runs, hands
  // `launch` to it and answers kForwarded; the caller then ends.
  virtual Result<Role> claim(const LaunchRequest& launch) = 0;
  // Later launches that arrive before a handler is set wait for it.
  virtual void set_handler(Handler handler) = 0;
  // After a failed claim: whether another instance runs and did not take
  // the launch. Such a launch must end, never run beside that instance.
  virtual bool runs_elsewhere() const { return false; }
  // The program's end has begun: from now on a later launch is not taken
  // (none would reach a page); it waits to reach the instance that runs
  // next, the relaunched program or a launch that claims the instance once
  // this one has ended.
  virtual void end_begins() {}
};

}  // namespace quorlin::platform
