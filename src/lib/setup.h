// The setup step, run once on the main thread when the event loop is ready,
// and the delayed start-up tasks it starts.
#pragma once

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::shell {

// Adds logging, creates the main window, installs the application menu,
// starts the update checks, connects deep links, the tray icon and the
// quick-capture shortcut, and schedules the delayed tasks. The first four
// steps are fatal when they fail.
Status setup_application(const platform::AppHandle& app);

// Its first step alone: the log started (its file in the application's log
// folder, standard output when the platform asks for it), the records kept
// so far written. For a program that ends before its setup step ran (an
// end asked for during start-up), so that what it logged is not lost.
Status start_logging(const platform::AppHandle& app);

}  // namespace quorlin::shell
