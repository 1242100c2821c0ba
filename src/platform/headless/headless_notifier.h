// Headless desktop notifications: each one is reported as
// {"notification": {...}} and the recent ones are kept (RecentRecords); tests
// can make showing fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/headless/recent_records.h"
#include "platform/notification.h"

namespace quorlin::platform {

class HeadlessNotifier final : public Notifier {
 public:
  Status show(const Notification& notification) override;

  // ---- test controls (any thread) ----
  void inject_failure(std::optional<std::string> text);
  void set_reporter(std::function<void(const OrderedJson&)> reporter);
  std::vector<Notification> shown() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  RecentRecords<Notification> shown_;
  std::function<void(const OrderedJson&)> reporter_;
};

// {"title", "body", "icon", "sound"}, absent ones left out.
OrderedJson notification_to_json(const Notification& notification);

}  // namespace quorlin::platform
