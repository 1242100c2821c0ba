/*
 * Follows the org.kde.StatusNotifierWatcher name on a bus and talks to its owner. The constructor
 * starts a name watch whose callbacks read a heap Callbacks object that the watch frees. The
 * destructor clears `live` before ending the watch, so a callback still queued calls neither
 * function. present asks the bus daemon with NameHasOwner, blocking. register_item calls
 * RegisterStatusNotifierItem without blocking and reports through `done`. Both calls are bounded
 * by kCallTimeoutMs.
 */
#include "platform/gtk/sni_watcher.h"

#include <gio/gio.h>

#include <memory>

#include "platform/linux/session_bus.h"
#include "platform/log.h"

namespace quorlin::platform::gtk {

namespace {
constexpr std::string_view kTarget = "gtk";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds every call to the bus daemon or the watcher.
constexpr int kCallTimeoutMs = 2000;
}  // namespace

// What the watch's callbacks reach; the watch owns it and the watcher
// clears it when it goes, so a callback still queued does nothing.
struct SniWatcher::Callbacks {
  std::function<void()> appeared;
  std::function<void()> vanished;
  // Starts true from the aggregate initialisation in the constructor; only the destructor clears
  // it.
  bool live = true;

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* c = static_cast<Callbacks*>(data);
    if (c->live && c->appeared) c->appeared();
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* c = static_cast<Callbacks*>(data);
    if (c->live && c->vanished) c->vanished();
  }
  static void free(gpointer data) { delete static_cast<Callbacks*>(data); }
};

SniWatcher::SniWatcher(GDBusConnection* bus, std::function<void()> appeared, std::function<void()> vanished)
    : callbacks_(new Callbacks{std::move(appeared), std::move(vanished)}) {
  // Ownership of callbacks_ passes to the watch here, and Callbacks::free deletes it when the
  // watch is destroyed.
  watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Callbacks::on_appeared,
                                          &Callbacks::on_vanished, callbacks_, &Callbacks::free);
}

SniWatcher::~SniWatcher() {
  // Must come before unwatching: the Callbacks object can outlive this watcher until the watch
  // frees it, and without this flag a queued callback would still run `appeared` or `vanished`.
  callbacks_->live = false;
  g_bus_unwatch_name(watch_);
}

GDBusConnection* SniWatcher::session_bus() {
  if (!platform::session_bus_set()) return nullptr;
  // With no GError passed, a failure to connect also yields nullptr.
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

bool SniWatcher::present(GDBusConnection* bus) {
  // An error reply or a timeout leaves `reply` null, so `owned` stays FALSE and any failure reads
  // as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

void SniWatcher::register_item(GDBusConnection* bus, const std::string& object_path, std::function<void(bool)> done) {
  // An object path as the argument: the watcher takes the caller's bus name
  // with it, so several items of one process stay apart.
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", object_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The heap std::function passed as user data is freed here whichever way the call ended.
        std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          log::warn(kTarget, "the StatusNotifierWatcher refused the tray icon: {}", error->message);
          g_error_free(error);
        }
        // Only whether a reply came back is used, so testing the pointer after its unref is
        // enough; an empty `done` is skipped.
        if (*done) (*done)(reply != nullptr);
      },
      new std::function<void(bool)>(std::move(done)));
}

}  // namespace quorlin::platform::gtk
