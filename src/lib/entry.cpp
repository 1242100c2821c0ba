/*
 * Start-up helpers shared by the entries. The first raises the open-file soft limit. Two report a
 * failed build of the context or the application to standard error and return the fatal exit
 * status. The last runs the setup step and writes any failure out.
 */
#include "lib/entry.h"

#include <sys/resource.h>

#include <cstdio>

#include "lib/run.h"
#include "lib/setup.h"
#include "platform/linux/starter_settings.h"

namespace quorlin::shell {

std::uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  // If the limit cannot be read, 0 is returned, nothing is raised and no starter limit is noted.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The starter's: what the user's applications get back.
  platform::note_starter_open_file_limit(limit);
  // Only a soft limit below the hard one is raised: soft 1024 and hard 524288 return 524288 when
  // setrlimit succeeds, and 1024 when it fails.
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

int context_failed(const std::string& error) {
  // A thread that cannot start says so itself ("unable to create thread ...").
  if (error.rfind("unable to create thread", 0) == 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
  } else {
    std::fprintf(stderr, "failed to create the generated application context: %s\n", error.c_str());
  }
  return kFatalExitStatus;
}

int application_failed(const std::string& error) {
  std::fprintf(stderr, "error while building the application: %s\n", error.c_str());
  return kFatalExitStatus;
}

bool run_setup_step(const platform::AppHandle& app) {
  if (auto st = setup_application(app); !st) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", st.error().c_str());
    return false;
  }
  return true;
}

}  // namespace quorlin::shell
