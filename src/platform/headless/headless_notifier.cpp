/*
 * Reports and keeps desktop notifications: show fails with the injected text while one is set;
 * otherwise it records the notification and hands its JSON form to the reporter outside the lock.
 */
#include "platform/headless/headless_notifier.h"

namespace quorlin::platform {

OrderedJson notification_to_json(const Notification& n) {
  OrderedJson out;
  out["title"] = n.title;
  if (n.body) out["body"] = *n.body;
  if (n.icon) out["icon"] = *n.icon;
  if (n.sound) out["sound"] = *n.sound;
  return out;
}

Status HeadlessNotifier::show(const Notification& notification) {
  std::function<void(const OrderedJson&)> reporter;
  {
    std::lock_guard lock(mu_);
    // The failure stays set until inject_failure(nullopt) clears it, and a failed show is neither
    // recorded nor reported.
    if (failure_) return fail(*failure_);
    shown_.add(notification, notification.title.size() + notification.body.value_or("").size() +
                                 notification.icon.value_or("").size() + notification.sound.value_or("").size());
    // The reporter is copied under the lock, so a set_reporter from another thread cannot swap it
    // during the call.
    reporter = reporter_;
  }
  if (reporter) reporter(OrderedJson{{"notification", notification_to_json(notification)}});
  return Status{};
}

void HeadlessNotifier::inject_failure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

void HeadlessNotifier::set_reporter(std::function<void(const OrderedJson&)> reporter) {
  std::lock_guard lock(mu_);
  reporter_ = std::move(reporter);
}

std::vector<Notification> HeadlessNotifier::shown() const {
  std::lock_guard lock(mu_);
  return shown_.list();
}

}  // namespace quorlin::platform
