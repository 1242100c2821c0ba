// The periodic update check: 30 s after start, again at once, then hourly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::desktop {

struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
};

// One updater, built by the update facility from the configuration.
class Updater {
 public:
  virtual ~Updater() = default;
  // An update, none, or the failure text.
  virtual Result<std::optional<FoundUpdate>> check() = 0;
};

// How the application obtains an updater (managed state; the update
// facility installs it). Without one, or without endpoints, obtaining fails
// with "Updater does not have any endpoints set.".
struct UpdaterSource {
  std::function<Result<std::shared_ptr<Updater>>(const platform::AppHandle&)> obtain;
};

Result<std::shared_ptr<Updater>> obtain_updater(const platform::AppHandle& app);

// One check; every outcome is a log line and, but for the local build, an event.
void check_for_updates(const platform::AppHandle& app);
// The loop task body; returns only when the runtime shuts down.
void run_update_check_loop(const platform::AppHandle& app);

}  // namespace quorlin::desktop
