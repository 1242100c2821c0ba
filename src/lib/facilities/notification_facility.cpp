// "notification": desktop notifications on platform::Notifier. On this
// platform notifications are always permitted; nothing is scheduled, so
// nothing is ever pending.
#include <fmt/format.h>

#include <atomic>

#include "lib/facilities/all.h"
#include "platform/notification.h"

namespace quorlin::shell::facilities {

namespace {

// Turns a page's options object into a platform notification: a non-object, a missing or null
// title, or any member that is not a string is refused. Other members that are absent or null stay
// empty. For example, {"title":"Hi","body":null} gives title "Hi" and no body.
platform::Notification notification_of(const Json& o) {
  if (!o.is_object()) refuse("a notification must be an object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) refuse(fmt::format("notification member `{}` must be a string", key));
    return it->get<std::string>();
  };
  platform::Notification n;
  auto title = text("title");
  if (!title) refuse("a notification needs a title");
  n.title = *title;
  n.body = text("body");
  n.icon = text("icon");
  n.sound = text("sound");
  return n;
}

class NotificationFacility final : public TableFacility {
 public:
  NotificationFacility() : TableFacility("notification") {
    // "notify" and "show" are one command under two names.
    for (const char* name : {"notify", "show"}) {
      on(name, [this](const Args& a) {
        show(notification_of(a.object("options")));
        return OrderedJson(nullptr);
      });
    }
    on("batch", [this](const Args& a) {
      const Json& list = a.any("notifications");
      if (!list.is_array()) a.invalid("notifications", "invalid type: expected a list");
      std::vector<platform::Notification> all;
      // Every entry is converted before any is shown, so one bad entry refuses the whole batch and
      // nothing appears.
      for (const auto& n : list) all.push_back(notification_of(n));
      for (const auto& n : all) show(n);
      return OrderedJson(nullptr);
    });
    for (const char* name : {"check_permissions", "permission_state", "request_permission"}) {
      on(name, [](const Args&) { return OrderedJson("granted"); });
    }
    on("is_permission_granted", [](const Args&) { return OrderedJson(true); });
    // The action types are only checked to be a list; nothing of them is kept.
    on("register_action_types", [](const Args& a) {
      if (!a.any("types").is_array()) a.invalid("types", "invalid type: expected a list");
      return OrderedJson(nullptr);
    });
    // No listener is stored: each registration only gets the next id from next_, so ids run 1, 2,
    // 3, and so on.
    on("register_listener", [this](const Args& a) {
      (void)a.string("event");
      return OrderedJson(next_++);
    });
    on("remove_listener", [](const Args& a) {
      (void)a.string("event");
      return OrderedJson(nullptr);
    });
    on("get_pending", [](const Args&) { return OrderedJson::array(); });
    on("cancel", [](const Args&) { return OrderedJson(nullptr); });  // nothing is scheduled
    on("list_channels", [](const Args&) { return OrderedJson::array(); });
    for (const char* name : {"create_channel", "delete_channel"}) {
      on(name, [](const Args&) -> std::optional<OrderedJson> {
        refuse("notification channels are not supported on this platform");
      });
    }
    for (const char* name : {"get_active", "remove_active"}) {
      // Captures the command name so the refusal says which of the two was called.
      on(name, [name](const Args&) -> std::optional<OrderedJson> {
        refuse(fmt::format("notification|{} is not supported by this notification system", name));
      });
    }
  }

 private:
  // Looks the Notifier up in the app state on every call; a missing notifier, or a show that
  // fails, is refused with its error.
  void show(const platform::Notification& n) const {
    auto notifier = app().try_state<platform::Notifier>();
    if (!notifier) refuse("notifications are not available");
    if (auto st = notifier->show(n); !st) refuse(st.error());
  }
  // The id counter shared by every register_listener call; it is atomic so two calls never get the
  // same id.
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace

std::shared_ptr<TableFacility> make_notification_facility() { return std::make_shared<NotificationFacility>(); }

}  // namespace quorlin::shell::facilities
