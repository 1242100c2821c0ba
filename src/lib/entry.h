// What the two program entries (the desktop application and the headless
// one) share: how a failed start is reported, and the setup step as the
// event loop's first job.
#pragma once

#include <string>

#include "platform/app.h"

namespace quorlin::shell {

// The application context could not be built: writes why to standard error
// and answers the exit status of a fatal start.
int context_failed(const std::string& error);

// The application could not be built (its window system cannot start, for
// one): writes that, with the error, to standard error and answers the exit
// status of a fatal start.
int application_failed(const std::string& error);

// Runs the setup step; a failure is written to standard error and answered
// as false.
bool run_setup_step(const platform::AppHandle& app);

// Queues the setup step as the first job of `loop`; when it fails, the loop
// ends and `failed` turns true. `loop` and `failed` outlive the loop's run.
template <class Loop>
void post_setup_step(const platform::AppHandle& app, Loop& loop, bool& failed) {
  loop.post([app, &loop, &failed] {
    if (!run_setup_step(app)) {
      failed = true;
      loop.quit();
    }
  });
}

}  // namespace quorlin::shell
