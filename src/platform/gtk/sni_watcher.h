// The session's StatusNotifierWatcher (org.kde.StatusNotifierWatcher), the
// panel-side registry of tray items: whether one runs, following its name
// owner as it appears, goes or restarts, and registering an item with it.
// Main thread only: the callbacks run in the main context.
#pragma once

#include <functional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace quorlin::platform::gtk {

class SniWatcher {
 public:
  // `appeared` runs each time the watcher's name gets a new owner (a new
  // watcher forgets the items of the old one), `vanished` each time it loses
  // it; one of them runs soon after construction with the current state.
  SniWatcher(GDBusConnection* bus, std::function<void()> appeared, std::function<void()> vanished);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The session bus, or none where the session has no bus (asking then
  // would make D-Bus launch a bus of its own that outlives the application).
  // The caller owns the reference.
  static GDBusConnection* session_bus();
  // Whether a watcher owns its name on `bus` now (a blocking call, bounded).
  static bool present(GDBusConnection* bus);
  // Asks the watcher to show the item exported at `object_path` of this
  // connection; a failure is logged. `done` runs on the main context with
  // whether the watcher took the item.
  static void register_item(GDBusConnection* bus, const std::string& object_path, std::function<void(bool)> done);

 private:
  struct Callbacks;
  unsigned watch_ = 0;
  Callbacks* callbacks_ = nullptr;  // owned by the watch
};

}  // namespace quorlin::platform::gtk
