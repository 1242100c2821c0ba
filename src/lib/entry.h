// What the two program entries (the desktop application and the headless
// one) share: how a failed start is reported, and the setup step as the
// event loop's first job.
#pragma once

#include <cstdint>
#include <string>

#include "platform/app.h"

namespace quorlin::shell {

// Raises the soft limit of open files to the hard limit, first thing at
// start: the application's own files (stores, logs, recordings, the vault)
// then keep a wide reserve beyond what pages may hold (page_file_cap).
// Answers the soft limit in force afterwards. The limit found is noted as
// the starter's (starter_settings.h): what the program opens with the
// user's applications, and a relaunch, get that one.
std::uint64_t raise_open_file_limit();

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
