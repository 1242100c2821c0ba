// A private D-Bus session bus (a dbus-daemon this test program starts and
// ends), and a StatusNotifierWatcher stand-in on it that records the items
// that register, as a panel's watcher would. The stand-in serves its calls
// on a thread of its own; the test reads the items' properties and calls
// their methods through it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"

namespace quorlin::testing {

class PrivateBus {
 public:
  PrivateBus() : daemon_(start_daemon("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address={fd}"})) {}
  ~PrivateBus() { stop_daemon(daemon_); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon could not start.
  const std::string& address() const { return daemon_.line; }

 private:
  DaemonProcess daemon_;
};

class WatcherStandIn {
 public:
  struct Registration {
    std::string sender;    // the item's connection
    std::string argument;  // as given: an object path or a bus name
  };

  // Connects to `address` and takes the watcher's name.
  explicit WatcherStandIn(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) {
      node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable kVTable = {&WatcherStandIn::method, &WatcherStandIn::property, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &kVTable, this, nullptr,
                                        nullptr);
    }
    g_main_context_pop_thread_default(context_);
    if (!bus_) return;
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Only now, with its calls served, does the watcher take its name.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */));
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    owned_ = answer == 1;  // primary owner
  }
  ~WatcherStandIn() {
    if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (bus_) g_object_unref(bus_);
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  WatcherStandIn(const WatcherStandIn&) = delete;
  WatcherStandIn& operator=(const WatcherStandIn&) = delete;

  bool owns_name() const { return owned_; }

  // Waits until `count` items have registered; the last one then.
  std::optional<Registration> wait_for_registration(std::size_t count = 1,
                                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return registrations_.size() >= count; })) return std::nullopt;
    return registrations_.back();
  }

  // A blocking call on the stand-in's connection; null on an error.
  GVariant* call(const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, destination.c_str(), path.c_str(), interface.c_str(),
                                                  method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                  nullptr, &error);
    if (error) {
      last_error_ = error->message;
      g_error_free(error);
    }
    return reply;
  }
  const std::string& last_error() const { return last_error_; }

 private:
  static constexpr const char* kXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)XML";

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    if (std::string(name) == "RegisterStatusNotifierItem") {
      const gchar* argument = nullptr;
      g_variant_get(parameters, "(&s)", &argument);
      std::lock_guard lock(self->mutex_);
      self->registrations_.push_back({sender, argument});
      self->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& r : self->registrations_) g_variant_builder_add(&items, "s", (r.sender + r.argument).c_str());
    return g_variant_builder_end(&items);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Registration> registrations_;
  std::string last_error_;
};

}  // namespace quorlin::testing
