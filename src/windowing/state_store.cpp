/*
 * Locates, opens, locks and cleans the four window-state store files in the application data
 * folder. Paths are joined and lexically normalised, so one file name always maps to the same
 * store path and the same lock key. The cleanup at start walks every file under its own lock.
 */
#include "windowing/state_store.h"

#include <filesystem>
#include <map>

#include "platform/replace_file.h"

namespace quorlin::windowing {

namespace {
constexpr std::string_view kFiles[] = {"main-window.json", "focus-windows.json", "org-state.json",
                                       "nubbo-companion.json"};

std::filesystem::path file_path(const platform::AppHandle& app, std::string_view file) {
  return (app.dirs().data / std::filesystem::path(file)).lexically_normal();
}
}  // namespace

Result<std::shared_ptr<platform::Store>> open_state_store(const platform::AppHandle& app, std::string_view file) {
  return app.stores().open(file_path(app, file));
}

std::unique_lock<std::mutex> lock_state_store(const platform::AppHandle& app, std::string_view file) {
  static std::mutex registry_mu;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  std::mutex* mu;
  {
    std::lock_guard lock(registry_mu);
    // operator[] inserts an empty slot on first use. Entries are never erased, so the raw pointer
    // stays valid after registry_mu is released.
    auto& slot = locks[file_path(app, file)];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  // The wait for the file's own mutex happens outside registry_mu, so waiting on one file does not
  // block locking another.
  return std::unique_lock<std::mutex>(*mu);
}

bool is_state_store_name(std::string_view name) {
  for (std::string_view file : kFiles) {
    if (platform::is_store_file_name(name, file)) return true;
  }
  return false;
}

void remove_interrupted_state_writes(const platform::AppHandle& app) {
  for (std::string_view file : kFiles) {
    auto lock = lock_state_store(app, file);
    platform::remove_stale_temporaries(file_path(app, file));
  }
}

}  // namespace quorlin::windowing
