// Desktop notifications through libnotify and the session's notification
// service. Without a notification service, showing fails with libnotify's
// error text.
#pragma once

#include <mutex>
#include <string>

#include "platform/notification.h"

namespace quorlin::platform {

class LibnotifyNotifier final : public Notifier {
 public:
  // `app_name` is the name the notification service shows as the sender.
  explicit LibnotifyNotifier(std::string app_name);
  Status show(const Notification& notification) override;

 private:
  std::mutex mu_;
  std::string app_name_;
};

}  // namespace quorlin::platform
