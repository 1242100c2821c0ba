/*
 * Tests LibnotifyNotifier against a private D-Bus session bus that runs python-dbusmock's
 * notification_daemon template as the notification service. The suite starts dbus-daemon once and
 * points DBUS_SESSION_BUS_ADDRESS at it before anything connects. Each test then starts or stops
 * the mock as it needs, waiting until the well-known name gains or loses its owner. After showing
 * notifications, a test reads the mock's recorded calls back through GetCalls. The mock keeps
 * running and recording between tests, so tests look at the last calls rather than all of them.
 */
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/libnotify_notifier.h"

using quorlin::platform::LibnotifyNotifier;
using quorlin::platform::Notification;

namespace notify_test {

// The well-known name and object path that the mock service owns.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Forks and runs argv[0] as a full path, since execv does not search PATH. stdout is optionally
// sent to the given descriptor. The child exits with 127 if exec fails, and the parent gets the
// pid, or -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  return pid;
}

// Terminates and reaps the child, then sets the pid to -1 so later calls do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs a main loop until the name `kName` has (or has lost) an owner; a
// guard of one minute turns a mock that never comes up into a failure.
bool wait_for_owner(GDBusConnection* bus, bool owned) {
  // Shared by both watch callbacks. reached records whether the wanted state was seen before the
  // guard ended the loop.
  struct Wait {
    GMainLoop* loop;
    bool owned;
    bool reached = false;
  } wait{g_main_loop_new(nullptr, FALSE), owned};
  // GLib reports the name's current state once it is known. So if the name is already in the
  // wanted state, the loop quits at once instead of waiting for a change.
  guint watch = g_bus_watch_name_on_connection(
      bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (w->owned) w->reached = true, g_main_loop_quit(w->loop);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (!w->owned) w->reached = true, g_main_loop_quit(w->loop);
      },
      &wait, nullptr);
  // The guard quits the loop without setting reached, which the caller turns into a failure.
  guint guard = g_timeout_add_seconds(60, [](gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, wait.loop);
  g_main_loop_run(wait.loop);
  g_bus_unwatch_name(watch);
  if (!wait.reached) g_source_remove(guard);
  else if (GSource* s = g_main_context_find_source_by_id(nullptr, guard)) g_source_destroy(s);
  // The loop was created here and is freed here. Only wait.reached leaves the function.
  g_main_loop_unref(wait.loop);
  return wait.reached;
}

// One Notify call as the stand-in service recorded it.
struct NotifyCall {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  // Only hints whose value is a string are kept, for example "sound-name".
  std::map<std::string, std::string> string_hints;
};

// A private session bus for this test program and the notification
// template of python-dbusmock on it, started and stopped on demand.
class NotifyTest : public ::testing::Test {
 protected:
  // The config lets the bus listen on a socket folder inside dir_ and allows every sender,
  // receiver and owner.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("quorlin-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    // spawn points the daemon's stdout at the pipe, and --print-address=1 makes the daemon write
    // its address there, ended by a newline.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bus_pid_ = spawn({QUORLIN_DBUS_DAEMON, "--nofork", "--config-file=" + (dir_ / "bus.conf").string(),
                      "--print-address=1"},
                     fds[1]);
    ::close(fds[1]);
    // Reads one byte at a time up to the newline. If the daemon dies first, read stops returning
    // data and the address stays empty.
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ASSERT_FALSE(address.empty());
    // Before anything in this process connects to a session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // g_bus_get_sync picks up the address just set, so this connection and the notifier both use
    // the private bus.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
  }
  // Stops the mock before dropping the connection and the daemon it depends on.
  static void TearDownTestSuite() {
    stop(mock_pid_);
    if (bus_ != nullptr) g_object_unref(bus_);
    bus_ = nullptr;
    stop(bus_pid_);
    std::filesystem::remove_all(dir_);
  }

  // Does nothing if the mock is already running. The failed assertion only returns from this
  // helper, but it still fails the current test.
  static void start_mock() {
    if (mock_pid_ > 0) return;
    mock_pid_ = spawn({QUORLIN_SYSTEM_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"});
    ASSERT_TRUE(wait_for_owner(bus_, true)) << "the stand-in notification service did not come up";
  }
  // Waits until the name has no owner, so that the next show really finds no service.
  static void stop_mock() {
    if (mock_pid_ <= 0) return;
    stop(mock_pid_);
    ASSERT_TRUE(wait_for_owner(bus_, false));
  }

  // GetCalls returns (timestamp, method, arguments) for every call the mock recorded. Each
  // argument arrives wrapped in a variant and is unwrapped here.
  static std::vector<NotifyCall> notify_calls() {
    std::vector<NotifyCall> out;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls",
                                                  nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE,
                                                  -1, nullptr, &error);
    // Records a failure that does not stop the test and returns no calls.
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return out;
    }
    GVariantIter* calls;
    g_variant_get(reply, "(a(tsav))", &calls);
    guint64 stamp;
    const gchar* method;
    GVariantIter* args;
    while (g_variant_iter_next(calls, "(t&sav)", &stamp, &method, &args)) {
      std::vector<GVariant*> a;
      while (GVariant* v = g_variant_iter_next_value(args)) {
        a.push_back(g_variant_get_variant(v));
        g_variant_unref(v);
      }
      // A Notify call has eight arguments. Index 1 (replaces id), 5 (actions) and 7 (timeout) are
      // not read, and index 6 holds the hints.
      if (std::string(method) == "Notify" && a.size() == 8) {
        NotifyCall call;
        call.app_name = g_variant_get_string(a[0], nullptr);
        call.app_icon = g_variant_get_string(a[2], nullptr);
        call.summary = g_variant_get_string(a[3], nullptr);
        call.body = g_variant_get_string(a[4], nullptr);
        GVariantIter hints;
        g_variant_iter_init(&hints, a[6]);
        const gchar* key;
        GVariant* value;
        while (g_variant_iter_next(&hints, "{&sv}", &key, &value)) {
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            call.string_hints[key] = g_variant_get_string(value, nullptr);
          }
          g_variant_unref(value);
        }
        out.push_back(std::move(call));
      }
      for (GVariant* v : a) g_variant_unref(v);
      g_variant_iter_free(args);
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return out;
  }

  // Shared by every test in the suite and kept between them.
  static inline std::filesystem::path dir_;
  static inline pid_t bus_pid_ = -1;
  static inline pid_t mock_pid_ = -1;
  static inline GDBusConnection* bus_ = nullptr;
};

// With no owner for the name, show must return a falsy status that carries a non-empty message.
TEST_F(NotifyTest, WithoutANotificationServiceShowingFailsWithTheSystemsError) {
  stop_mock();
  LibnotifyNotifier notifier("Quorlin");
  auto st = notifier.show(Notification{"Title", std::string("Body"), std::nullopt, std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}

TEST_F(NotifyTest, TitleBodyIconAndSoundReachTheService) {
  start_mock();
  LibnotifyNotifier notifier("Quorlin");
  // The service reads markup, so the body is escaped and shows as given.
  ASSERT_TRUE(notifier.show(Notification{"Build finished", std::string("<b>5 & 6</b> done"),
                                         std::string("dialog-information"), std::string("message-new-instant")}));
  // No body, icon or sound: the service should get empty strings and no sound-name hint.
  ASSERT_TRUE(notifier.show(Notification{"Title only", std::nullopt, std::nullopt, std::nullopt}));
  auto calls = notify_calls();
  ASSERT_GE(calls.size(), 2u);
  // The two notifications just shown are the last two calls recorded.
  const NotifyCall& full = calls[calls.size() - 2];
  ASSERT_EQ(full.string_hints.count("sound-name"), 1u);
  EXPECT_EQ(full.app_name, "Quorlin");
  EXPECT_EQ(full.summary, "Build finished");
  EXPECT_EQ(full.body, "&lt;b&gt;5 &amp; 6&lt;/b&gt; done");
  EXPECT_EQ(full.app_icon, "dialog-information");
  EXPECT_EQ(full.string_hints.at("sound-name"), "message-new-instant");
  const NotifyCall& bare = calls.back();
  EXPECT_EQ(bare.summary, "Title only");
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(bare.app_icon, "");
  EXPECT_EQ(bare.string_hints.count("sound-name"), 0u);
}

// The same notifier fails while the service is gone and succeeds once it is back.
TEST_F(NotifyTest, AServiceThatComesBackAfterAFailureShowsAgain) {
  stop_mock();
  LibnotifyNotifier notifier("Quorlin");
  EXPECT_FALSE(notifier.show(Notification{"Lost", std::nullopt, std::nullopt, std::nullopt}));
  start_mock();
  ASSERT_TRUE(notifier.show(Notification{"Back", std::nullopt, std::nullopt, std::nullopt}));
  auto calls = notify_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().summary, "Back");
}

}  // namespace notify_test
