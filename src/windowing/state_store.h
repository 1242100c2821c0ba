// The window-state store files ("main-window.json", "focus-windows.json",
// "org-state.json", "nubbo-companion.json") in the application data folder.
//
// Each file has one process-wide lock. Every load-modify-save of a file holds
// it for the whole sequence, so two tasks, or a task and the main thread,
// never lose each other's change. It is never held while waiting on the main
// thread (no window operation runs under it).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/app.h"
#include "platform/store.h"
#include "util/result.h"

namespace quorlin::windowing {

// The store of `file` in the application data folder (the facility's error
// text on failure).
Result<std::shared_ptr<platform::Store>> open_state_store(const platform::AppHandle& app, std::string_view file);

// Takes the lock of `file` in the application data folder.
std::unique_lock<std::mutex> lock_state_store(const platform::AppHandle& app, std::string_view file);

// Whether `name`, in the application data folder, is a window-state store
// file or one its store makes beside it (platform::is_store_file_name):
// names that nothing else (a page's database) may take there.
bool is_state_store_name(std::string_view name);

// Removes the temporary files that saves cut short by the process's end
// left beside the window-state store files (platform::remove_stale_temporaries),
// each under its file's lock. At start, before any of them is read.
void remove_interrupted_state_writes(const platform::AppHandle& app);

}  // namespace quorlin::windowing
