/*
 * Registers the Control+Shift+K global shortcut and reacts to it. register_quick_capture_shortcut
 * adds the global-shortcut facility, stops if the shortcut is already registered, and installs a
 * handler that forwards each key event to handle_quick_capture, which brings the main window
 * forward and then emits quick-capture to it.
 */
#include "desktop/quick_capture.h"

#include "desktop/service.h"
#include "platform/log.h"
#include "windowing/main_window.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
}

const platform::Shortcut& quick_capture_shortcut() {
  static const platform::Shortcut shortcut{platform::Shortcut::kControl | platform::Shortcut::kShift, "K"};
  return shortcut;
}

void register_quick_capture_shortcut(const platform::AppHandle& app) {
  namespace log = platform::log;
  auto shortcuts = app.try_state<platform::GlobalShortcuts>();
  // A missing facility becomes the same failed Status as a failing add, so both paths log one
  // warning and leave quick capture off.
  Status added = shortcuts ? shortcuts->add() : Status(fail("this platform has no global-shortcut facility"));
  if (!added) {
    log::warn(kTarget, "Global shortcut plugin unavailable, quick capture disabled: {}", added.error());
    return;
  }
  const platform::Shortcut& shortcut = quick_capture_shortcut();
  const std::string text = shortcut.text();
  if (shortcuts->is_registered(shortcut)) {
    log::info(kTarget, "Quick capture shortcut {} is already registered, skipping", text);
    return;
  }
  // The facility lives as long as the application: it holds its handler
  // through a weak link so that the two do not keep each other alive.
  std::weak_ptr<platform::AppCore> weak = app.core();
  auto st = shortcuts->register_shortcut(shortcut, [weak](const platform::Shortcut& s, platform::KeyState k) {
    // Once the application core is gone the lock fails and the key event is dropped.
    if (auto core = weak.lock()) handle_quick_capture(platform::AppHandle(core), s, k);
  });
  if (st) {
    log::info(kTarget, "Quick capture shortcut registered: {}", text);
  } else {
    log::warn(kTarget, "Could not register quick capture shortcut {} (it may be taken by another app): {}", text,
              st.error());
  }
}

void handle_quick_capture(const platform::AppHandle& app, const platform::Shortcut&, platform::KeyState state) {
  // Only the press acts, so one keystroke emits one event, not two.
  if (state != platform::KeyState::kPressed) return;
  platform::log::info(kTarget, "Quick capture shortcut pressed");
  windowing::show_main_window(app);
  if (auto st = app.emit_to("main", "quick-capture", nullptr); !st) {
    platform::log::warn(kTarget, "Failed to emit quick capture event: {}", st.error());
  }
}

}  // namespace quorlin::desktop
