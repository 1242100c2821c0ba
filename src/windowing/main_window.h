// The main window: created hidden at start from the configured entry, brought
// on screen by show_main_window; further main windows "main-{}".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::manifest {
struct AppConfiguration;
}

namespace quorlin::windowing {

// Process-wide counter of further main windows; the first is main-0.
extern std::atomic<std::uint32_t> MAIN_WINDOW_COUNTER;

// The built-in configuration, as managed state of the application.
const manifest::AppConfiguration& app_config(const platform::AppHandle& app);

// Secure-origin setting of the first configured entry labelled exactly
// "main"; on when there is none.
bool main_entry_secure_origin(const manifest::AppConfiguration& config);
// Development tools are on exactly when the identifier is not the production one.
bool devtools_enabled(const manifest::AppConfiguration& config);

// Builds the window `main` from its configured entry, with the dark theme.
Result<platform::Window> create_main_window(const platform::AppHandle& app);
// Shows, unminimises and focuses `main` and tells its page it is visible.
// Failures are ignored; without a window `main` nothing happens.
void show_main_window(const platform::AppHandle& app);
// The start-up task: after `delay`, posts show_main_window to the main thread.
void schedule_main_window_focus(const platform::AppHandle& app, platform::Duration delay);
// Command body: opens one more main window on the root page; answers its label.
Result<std::string> open_new_window(const platform::AppHandle& app);

}  // namespace quorlin::windowing
