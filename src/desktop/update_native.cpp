/*
 * Runs the update check the user starts and tells its outcome in message dialogs. A global flag
 * lets one check run at a time and is released once the updater has answered. An accepted offer
 * spawns install_native_update on the runtime with the found record.
 */
#include "desktop/update_native.h"

#include <fmt/format.h>

#include "desktop/service.h"
#include "desktop/update_check.h"
#include "desktop/update_install.h"
#include "platform/dialog.h"
#include "platform/log.h"
#include "util/text.h"

namespace quorlin::desktop {

// Set with exchange, so testing and claiming are one atomic step and two checks started together
// cannot both see false.
std::atomic<bool> NATIVE_UPDATE_CHECK_RUNNING{false};

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::size_t kNotesLimit = 700;

void show(const platform::AppHandle& app, platform::MessageDialog dialog, platform::DialogAnswer on_answer = {}) {
  auto dialogs = app.try_state<platform::Dialogs>();
  // Without the Dialogs state the dialog is dropped and only its title is logged.
  if (!dialogs) {
    platform::log::warn(kTarget, "Message dialogs are not available: {}", dialog.title);
    return;
  }
  dialogs->show_message(std::move(dialog), std::move(on_answer));
}

void show_info(const platform::AppHandle& app, std::string title, std::string message) {
  show(app, {std::move(title), std::move(message), platform::DialogKind::kInfo, {}, {}});
}

}  // namespace

std::string update_notes_text(const std::optional<std::string>& notes) {
  if (!notes) return {};
  // Truncation comes before trimming, so leading white space counts toward the 700 characters, and
  // notes of only white space give an empty text.
  return std::string(text::trim_unicode_whitespace(text::truncate_chars(*notes, kNotesLimit)));
}

std::string update_offer_message(const std::string& offered, const std::string& current,
                                 const std::optional<std::string>& notes) {
  const std::string text = update_notes_text(notes);
  // Empty or missing notes leave out the notes paragraph rather than a blank one between the
  // sentences.
  if (text.empty()) return fmt::format("Quorlin {} is available. You are currently using {}.\n\nInstall it now?", offered, current);
  return fmt::format("Quorlin {} is available. You are currently using {}.\n\n{}\n\nInstall it now?", offered, current,
                     text);
}

void show_update_error_dialog(const platform::AppHandle& app, std::string message) {
  show(app, {"Quorlin Update", std::move(message), platform::DialogKind::kError, {}, {}});
}

Status run_native_update_check(const platform::AppHandle& app) {
  // exchange returns the old value: true means another check holds the flag, so this one only says
  // so and returns success without touching it.
  if (NATIVE_UPDATE_CHECK_RUNNING.exchange(true)) {
    show_info(app, "Software Update", "Quorlin is already checking for an update.");
    return ok_status();
  }
  // Released on every way out, an exception included; normally right after
  // the check, before any dialog.
  struct Release {
    bool done = false;
    void now() {
      if (!done) NATIVE_UPDATE_CHECK_RUNNING.exchange(false);
      done = true;
    }
    ~Release() { now(); }
  } release;
  const std::string current = app.info().version;
  std::optional<std::string> error;
  std::optional<platform::UpdateRecord> found;
  if (auto updater = obtain_updater(app); !updater) {
    error = updater.error();
  } else {
    auto answer = (*updater)->check(current);
    if (answer) {
      found = std::move(answer.value());
    } else {
      error = answer.error();
    }
  }
  // Released before any dialog is shown, so a result dialog left open does not block the next
  // check.
  release.now();
  if (error) {
    platform::log::error(kTarget, "Native update check failed: {}", *error);
    show_update_error_dialog(
        app,
        fmt::format("Quorlin could not check for updates. Check your internet connection and try again.\n\n{}", *error));
    // The failure has been shown, so success is returned and menu_update_check_task logs nothing
    // more.
    return ok_status();
  }
  if (!found) {
    show_info(app, "You're Up to Date",
              fmt::format("No newer update is available for this installation of Quorlin {}.", current));
    return ok_status();
  }
  platform::MessageDialog offer{"Software Update", update_offer_message(found->version, current, found->notes),
                                platform::DialogKind::kInfo, "Install Update", "Later"};
  // Copied out before *found is moved into the callback.
  std::string version = found->version;
  show(app, std::move(offer),
       [app, record = std::move(*found), version = std::move(version)](bool accepted) mutable {
         if (!accepted) return;
         app.runtime().spawn([app, record = std::move(record), version = std::move(version)] {
           install_native_update(app, record, version);
         });
       });
  return ok_status();
}

Status check_for_updates_native(const platform::AppHandle& app) { return run_native_update_check(app); }

void menu_update_check_task(const platform::AppHandle& app) {
  if (auto st = run_native_update_check(app); !st) {
    platform::log::error(kTarget, "Failed to run native update check: {}", st.error());
  }
}

}  // namespace quorlin::desktop
