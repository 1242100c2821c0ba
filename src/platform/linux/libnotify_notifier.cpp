/*
 * Shows a notification through libnotify. The library is initialised under the mutex on first use
 * with the sender's name, and the body is escaped when the service reads markup. When showing
 * fails, the error from libnotify is returned.
 */
#include "platform/linux/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <memory>

namespace quorlin::platform {

namespace {

// Whether the service reads the body as markup; a body sent to such a
// service is escaped so that it shows exactly as given.
bool service_reads_markup() {
  // The service's capabilities are asked on every show; an empty list counts as no markup.
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

Status LibnotifyNotifier::show(const Notification& n) {
  std::lock_guard lock(mu_);
  // A failed notify_init returns an error, and the next show tries to initialise again.
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return fail("libnotify could not be initialised");
  std::unique_ptr<gchar, GFreeDeleter> escaped;
  const char* body = nullptr;
  if (n.body) {
    if (service_reads_markup()) {
      // The escaped copy is owned by `escaped` and lives until show returns.
      escaped.reset(g_markup_escape_text(n.body->c_str(), static_cast<gssize>(n.body->size())));
      body = escaped.get();
    } else {
      body = n.body->c_str();
    }
  }
  NotifyNotification* notification =
      notify_notification_new(n.title.c_str(), body, n.icon ? n.icon->c_str() : nullptr);
  if (n.sound) notify_notification_set_hint_string(notification, "sound-name", n.sound->c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    // The message is copied before the GError is freed.
    std::string why = error != nullptr ? error->message : "the notification could not be shown";
    if (error != nullptr) g_error_free(error);
    return fail(why);
  }
  return Status{};
}

}  // namespace quorlin::platform
