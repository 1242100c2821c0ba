/*
 * Checks for a newer version and tells the pages through update-available, update-not-available or
 * update-error. obtain_updater fetches the updater and its readiness; check_for_updates runs it
 * against the running version; run_update_check_loop checks once after 30 seconds and then on each
 * hourly tick.
 */
#include "desktop/update_check.h"

#include <chrono>

#include "platform/log.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kNoEndpoints = "does not have any endpoints";
}  // namespace

Result<std::shared_ptr<platform::Updater>> obtain_updater(const platform::AppHandle& app) {
  auto updater = app.try_state<platform::Updater>();
  // This message holds the phrase check_for_updates treats as an unconfigured build, so a missing
  // updater is only logged at debug level.
  if (!updater) return fail("Updater does not have any endpoints set.");
  if (auto ready = updater->ready(); !ready) return fail(ready.error());
  return updater;
}

void check_for_updates(const platform::AppHandle& app) {
  namespace log = platform::log;
  log::info(kTarget, "Checking for updates...");
  const std::string current = app.info().version;
  auto updater = obtain_updater(app);
  if (!updater) {
    const std::string& text = updater.error();
    // Errors naming no endpoints count as an unconfigured build and send nothing to the pages.
    if (text.find(kNoEndpoints) != std::string::npos) {
      log::debug(kTarget, "Updater not configured (local build)");
      return;
    }
    log::error(kTarget, "Failed to get updater: {}", text);
    (void)app.emit("update-error", fmt::format("Failed to initialize updater: {}", text));
    return;
  }
  auto answer = (*updater)->check(current);
  if (!answer) {
    const std::string& text = answer.error();
    if (text.find(kNoEndpoints) != std::string::npos) {
      log::debug(kTarget, "Updater not configured (local build)");
      return;
    }
    log::error(kTarget, "Update check failed: {}", text);
    (void)app.emit("update-error", text);
    return;
  }
  if (answer.value()) {
    const platform::UpdateRecord& found = *answer.value();
    log::info(kTarget, "Update available: {}", found.version);
    platform::OrderedJson payload = platform::OrderedJson::object();
    // Missing release notes are sent as an empty body.
    payload["body"] = found.notes.value_or("");
    payload["currentVersion"] = current;
    payload["version"] = found.version;
    (void)app.emit("update-available", std::move(payload));
    return;
  }
  log::info(kTarget, "No updates available, current version: {}", current);
  platform::OrderedJson payload = platform::OrderedJson::object();
  payload["currentVersion"] = current;
  (void)app.emit("update-not-available", std::move(payload));
}

void run_update_check_loop(const platform::AppHandle& app) {
  using namespace std::chrono_literals;
  auto& runtime = app.runtime();
  // A sleep that returns false ends the loop before the first check.
  if (!runtime.sleep(30s)) return;
  check_for_updates(platform::AppHandle(app));
  platform::Interval interval(runtime, 3600s);
  while (interval.tick()) check_for_updates(platform::AppHandle(app));
}

}  // namespace quorlin::desktop
