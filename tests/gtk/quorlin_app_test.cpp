// The quorlin executable on a display: the placeholder interface boots from
// the embedded assets, reports it through the bridge, the main window
// becomes visible, and a screenshot shows the placeholder's rendering. A
// second launch hands its link to the running instance and ends. With a
// StatusNotifierWatcher on the session bus the tray icon is an item of its
// own that answers the panel's clicks.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "display.h"
#include "sni_watcher_stand_in.h"
#include "tests/support/temp_dir.h"

namespace quorlin {
namespace {

// The placeholder page's background (web/dist/index.html).
constexpr const char* kPlaceholderColour = "#F4F6FA";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class QuorlinAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prepare()) GTEST_SKIP() << "no display can be opened or started (Xvfb)";
    launch();
  }
  // The display, and the single instance below this test's own runtime
  // folder; false without a display.
  bool prepare() {
    if (!testing::TestDisplay::ensure()) return false;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    return true;
  }
  // Starts quorlin, on the session bus at `bus` where one is given.
  void launch(const std::string& bus = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (bus.empty() || std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
    }
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {QUORLIN_BIN, "--data-root", root_.path().c_str(), nullptr};
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execve(QUORLIN_BIN, const_cast<char**>(argv), envp.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    from_ = out[0];
  }
  void TearDown() override {
    // Its output first: the application ends in order at SIGTERM, logging
    // as it goes, and must never wait on a pipe nobody reads.
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  // Reads log lines until one holds `text`; false at the end of the output,
  // when no line comes for a minute (a hung application fails the test
  // rather than stalling it), or once `limit` has passed.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        if (std::getenv("QUORLIN_TEST_ECHO")) std::fputs(line.c_str(), stderr);
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000))) <= 0) {
        return false;
      }
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  test_support::TempDir runtime_{"quorlin-run"};
  test_support::TempDir root_{"quorlin-app"};
  pid_t pid_ = -1;
  int from_ = -1;
  std::string pending_;
};

TEST_F(QuorlinAppTest, PlaceholderBootsAndTheMainWindowShowsIt) {
  ASSERT_TRUE(wait_for_line("Frontend boot ready")) << "the page never called frontend_boot_ready";
  std::string window = run("xdotool search --sync --onlyvisible --pid " + std::to_string(pid_) + " --name '^Quorlin$' | head -1");
  ASSERT_FALSE(window.empty()) << "the main window is not visible";
  auto shot = root_.path() / "shot.png";
  // The page paints shortly after it boots: take screenshots until it has.
  std::string pixel;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    run(fmt::format("import -window {} {}", window, shot.string()));
    pixel = run(fmt::format("convert {} -crop 1x1+300+300 -depth 8 txt:- 2>/dev/null", shot.string()));
    if (pixel.find(kPlaceholderColour) != std::string::npos) break;
  }
  EXPECT_NE(pixel.find(kPlaceholderColour), std::string::npos) << pixel;
}

// The main window is transparent; its menu bar is not: dark text on the
// theme's light background, not on the black (or the desktop) behind it.
TEST_F(QuorlinAppTest, TheMenuBarOfTheTransparentMainWindowIsReadable) {
  ASSERT_TRUE(wait_for_line("Frontend boot ready"));
  std::string window = run("xdotool search --sync --onlyvisible --pid " + std::to_string(pid_) + " --name '^Quorlin$' | head -1");
  ASSERT_FALSE(window.empty()) << "the main window is not visible";
  auto shot = root_.path() / "menu.png";
  // The grey range over the strip of the menu bar's first items, 0 to 255.
  int range = 0;
  std::string levels;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (range < 128 && std::chrono::steady_clock::now() < deadline) {
    run(fmt::format("import -window {} {}", window, shot.string()));
    levels = run(fmt::format("convert {} -crop 400x20+0+0 -colorspace Gray -format '%[fx:minima.r*255] "
                             "%[fx:maxima.r*255]' info: 2>/dev/null",
                             shot.string()));
    double low = 0, high = 0;
    if (std::sscanf(levels.c_str(), "%lf %lf", &low, &high) == 2) range = static_cast<int>(high - low);
  }
  EXPECT_GE(range, 128) << "darkest and brightest grey of the menu bar: " << levels;
}

TEST_F(QuorlinAppTest, ASecondLaunchHandsItsLinkToTheRunningInstanceAndEnds) {
  ASSERT_TRUE(wait_for_line("Frontend boot ready"));
  test_support::TempDir other{"quorlin-app-2"};
  pid_t second = ::fork();
  if (second == 0) {
    ::execl(QUORLIN_BIN, QUORLIN_BIN, "--data-root", other.path().c_str(), "quorlin://auth/callback?code=secret",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ASSERT_GT(second, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The running instance receives the link and hands it to the interface;
  // the log line stops before the query.
  ASSERT_TRUE(wait_for_line("Processing deep link URL: quorlin://auth/callback\n"));
}

// Many Wayland sessions set GDK_BACKEND=wayland for every program: the
// application starts on the X display all the same (XWayland there) and
// says that it set the value aside.
class QuorlinGdkBackendTest : public QuorlinAppTest {
 protected:
  void SetUp() override {
    if (!prepare()) GTEST_SKIP() << "no display can be opened or started (Xvfb)";
    ::setenv("GDK_BACKEND", "wayland", 1);
    launch();
    ::unsetenv("GDK_BACKEND");
  }
};

TEST_F(QuorlinGdkBackendTest, GdkBackendWaylandStartsOnTheXDisplayAndSaysSo) {
  ASSERT_TRUE(wait_for_line("GDK_BACKEND=wayland is ignored: the program starts on X11 (XWayland under Wayland)\n"));
  ASSERT_TRUE(wait_for_line("Frontend boot ready"));
  EXPECT_FALSE(run("xdotool search --sync --onlyvisible --pid " + std::to_string(pid_) + " --name '^Quorlin$' | head -1")
                   .empty())
      << "the main window is not visible";
}

// Without an X display the program ends with the status of a failed build
// and says what it needs, naming a GDK_BACKEND it set aside.
TEST(QuorlinWithoutDisplay, ExitsWithTheStatusOfAFailedBuildAndSaysWhy) {
  constexpr const char* kNeeds =
      "error while building the application: cannot open a display: the program needs an X11 display (XWayland "
      "under Wayland)";
  const struct {
    const char* env;
    std::string says;
  } cases[] = {
      {"-u GDK_BACKEND", std::string(kNeeds) + "\n"},
      {"GDK_BACKEND=wayland", std::string(kNeeds) + "; GDK_BACKEND=wayland is ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    test_support::TempDir root{"quorlin-nodisplay"};
    std::string out;
    int status = -1;
    if (FILE* p = ::popen(fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY {} {} --data-root {} 2>&1", c.env, QUORLIN_BIN,
                                      root.path().string())
                              .c_str(),
                          "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      status = ::pclose(p);
    }
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 101) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// The application on a session bus of its own, with a StatusNotifierWatcher
// stand-in that the test starts before or after it.
class QuorlinTrayTest : public QuorlinAppTest {
 protected:
  void SetUp() override {
    if (!prepare()) GTEST_SKIP() << "no display can be opened or started (Xvfb)";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  }
  // The panel's click on the registered item, at (640, 10): `Activate` for
  // the left button, `ContextMenu` for the right, `SecondaryActivate` for
  // the middle one.
  void click(testing::WatcherStandIn& watcher, const testing::WatcherStandIn::Registration& item,
             const char* method = "Activate") {
    GVariant* reply = watcher.call(item.sender, item.argument, "org.kde.StatusNotifierItem", method,
                                   g_variant_new("(ii)", 640, 10));
    ASSERT_TRUE(reply) << watcher.last_error();
    g_variant_unref(reply);
  }
  // Whether a visible window of the application has this title, within 30 s.
  bool window_shown(const std::string& title) { return !shown_window(title).empty(); }
  // The visible window of the application with this title, waiting up to
  // 30 s; empty when there is none.
  std::string shown_window(const std::string& title) {
    return run(fmt::format("timeout 30 xdotool search --all --sync --onlyvisible --pid {} --name '^{}$' | head -1", pid_,
                           title));
  }

  // Waits for the main page's boot report, then past the start-up task that
  // shows and focuses the main window 2 s after the setup step (which comes
  // before that report): the focus it takes would hide a popover opened
  // before it.
  bool booted_and_settled() {
    if (!wait_for_line("Frontend boot ready")) return false;
    ::sleep(4);
    return true;
  }

  testing::PrivateBus bus_;
};

// The item's rectangle is 24 pixels square around the panel's point; the
// popover goes 4 pixels below it, centred: (640, 10 + 12 + 4).
constexpr const char* kClickLine = "Tray click - positioning popover at (640, 26)";

TEST_F(QuorlinTrayTest, AWatcherReadsTheItemAndEveryButtonTogglesThePopover) {
  testing::WatcherStandIn watcher(bus_.address());
  ASSERT_TRUE(watcher.owns_name());
  launch(bus_.address());
  auto item = watcher.wait_for_registration();
  ASSERT_TRUE(item) << "the application's item never registered";
  ASSERT_EQ(item->argument.rfind('/', 0), 0u) << item->argument;

  GVariant* reply = watcher.call(item->sender, item->argument, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(reply) << watcher.last_error();
  GVariant* all = g_variant_get_child_value(reply, 0);
  auto text = [&](const char* name) {
    GVariant* v = g_variant_lookup_value(all, name, G_VARIANT_TYPE_STRING);
    std::string out = v ? g_variant_get_string(v, nullptr) : "<missing>";
    if (v) g_variant_unref(v);
    return out;
  };
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Title"), "Quorlin - Quick Tasks");
  EXPECT_EQ(text("Id"), QUORLIN_IDENTIFIER);
  GVariant* is_menu = g_variant_lookup_value(all, "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN);
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  // The application's tray has no menu, so the item has no `Menu` at all: a
  // panel that found a path there would open that menu on a right click
  // instead of calling ContextMenu.
  GVariant* menu = g_variant_lookup_value(all, "Menu", nullptr);
  EXPECT_FALSE(menu) << "GetAll lists a menu";
  if (menu) g_variant_unref(menu);
  menu = watcher.call(item->sender, item->argument, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  EXPECT_FALSE(menu) << "Get answers a menu";
  if (menu) g_variant_unref(menu);
  EXPECT_NE(watcher.last_error().find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos)
      << watcher.last_error();
  GVariant* tooltip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_TRUE(tooltip);
  const gchar* tip = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tip);
  EXPECT_STREQ(tip, "Quorlin - Quick Tasks");
  g_variant_unref(tooltip);
  // One image of real pixels: width * height ARGB32 values, not all clear.
  GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(size, std::size_t(width) * std::size_t(height) * 4);
  bool opaque_somewhere = false;
  for (gsize i = 0; i < size; i += 4) opaque_somewhere = opaque_somewhere || argb[i] == 0xff;
  EXPECT_TRUE(opaque_somewhere) << "the alpha byte comes first";
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(all);
  g_variant_unref(reply);

  // Once the main window shows, the first click opens the popover and each
  // later one, of any button, hides or shows it again.
  ASSERT_TRUE(booted_and_settled());
  click(watcher, *item);
  ASSERT_TRUE(wait_for_line(kClickLine));
  ASSERT_TRUE(wait_for_line("Popover window created successfully"));
  EXPECT_TRUE(window_shown("Quorlin Toolbar"));
  struct Step {
    const char* method;
    const char* line;
  };
  for (const Step& step : {Step{"ContextMenu", "Popover hidden"}, Step{"ContextMenu", "Popover shown"},
                           Step{"SecondaryActivate", "Popover hidden"}, Step{"SecondaryActivate", "Popover shown"},
                           Step{"Activate", "Popover hidden"}}) {
    SCOPED_TRACE(step.method);
    click(watcher, *item, step.method);
    ASSERT_TRUE(wait_for_line(kClickLine));
    ASSERT_TRUE(wait_for_line(step.line));
  }
}

// The first click after start-up: the popover opens on its page, which does
// not report a boot of its own (that would bring the main window forward and
// take the focus, and the popover would hide), and lies wholly on the screen
// although the icon sits 5 pixels from its right edge.
TEST_F(QuorlinTrayTest, TheFirstClickLeavesThePopoverOpenAndOnTheScreen) {
  testing::WatcherStandIn watcher(bus_.address());
  ASSERT_TRUE(watcher.owns_name());
  launch(bus_.address());
  auto item = watcher.wait_for_registration();
  ASSERT_TRUE(item) << "the application's item never registered";
  ASSERT_TRUE(booted_and_settled());
  GVariant* reply = watcher.call(item->sender, item->argument, "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 1275, 10));
  ASSERT_TRUE(reply) << watcher.last_error();
  g_variant_unref(reply);
  ASSERT_TRUE(wait_for_line("Tray click - positioning popover at (1275, 26)"));
  ASSERT_TRUE(wait_for_line("Window position: (1065, 26), size: 420x640"));
  ASSERT_TRUE(wait_for_line("at (860, 26)"));
  ASSERT_TRUE(wait_for_line("Popover window created successfully"));
  const std::string popover = shown_window("Quorlin Toolbar");
  ASSERT_FALSE(popover.empty()) << "the popover is not visible";
  // Its page has loaded once it paints the placeholder's background.
  auto shot = root_.path() / "popover.png";
  std::string pixel;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pixel.find(kPlaceholderColour) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    run(fmt::format("import -window {} {}", popover, shot.string()));
    pixel = run(fmt::format("convert {} -crop 1x1+200+300 -depth 8 txt:- 2>/dev/null", shot.string()));
  }
  ASSERT_NE(pixel.find(kPlaceholderColour), std::string::npos) << "the popover's page never painted: " << pixel;
  // The page has booted: no second report, no hide, the popover stays.
  EXPECT_FALSE(wait_for_line("Frontend boot ready", std::chrono::seconds(3)));
  EXPECT_EQ(run(fmt::format("xdotool search --all --onlyvisible --pid {} --name '^Quorlin Toolbar$' | head -1", pid_)),
            popover);
  // Wholly on the 1280 x 800 screen.
  const std::string geometry = run("xdotool getwindowgeometry --shell " + popover + " | tr '\\n' ' '");
  int x = -1, y = -1, width = 0, height = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width, &height), 4)
      << geometry;
  EXPECT_EQ(std::vector<int>({x, y, width, height}), std::vector<int>({860, 26, 420, 640})) << geometry;
}

TEST_F(QuorlinTrayTest, TheItemRegistersWithAWatcherThatStartsLaterAndAgainAfterARestart) {
  launch(bus_.address());
  ASSERT_TRUE(wait_for_line("System tray icon created successfully"));
  // A watcher that starts after the application, then a new one in its place.
  for (int round = 0; round < 2; ++round) {
    testing::WatcherStandIn watcher(bus_.address());
    ASSERT_TRUE(watcher.owns_name()) << "round " << round;
    auto item = watcher.wait_for_registration();
    ASSERT_TRUE(item) << "the item never registered in round " << round;
    click(watcher, *item);
    ASSERT_TRUE(wait_for_line(kClickLine)) << "round " << round;
  }
}

// The web content processes below `root` (WebKit's own programs, started
// through its sandbox).
std::vector<pid_t> web_processes_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> command;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, command[pid]);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, name] : command) {
    if (!name.starts_with("WebKitWebProces")) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The main window's web process killed: the window loads its page again by
// itself, and View > Reload (Ctrl+R) reloads it too.
TEST_F(QuorlinAppTest, AWindowWhoseWebProcessWasKilledLoadsItsPageAgain) {
  ASSERT_TRUE(wait_for_line("Frontend boot ready"));
  auto processes = web_processes_of(pid_);
  ASSERT_FALSE(processes.empty()) << "no web process of the application was found";
  for (pid_t p : processes) ::kill(p, SIGKILL);
  EXPECT_TRUE(wait_for_line("the web process of `main` ended (crashed)"));
  EXPECT_TRUE(wait_for_line("Frontend boot ready")) << "the page did not load again by itself";

  std::string window =
      run("xdotool search --sync --onlyvisible --pid " + std::to_string(pid_) + " --name '^Quorlin$' | head -1");
  ASSERT_FALSE(window.empty()) << "the main window is not visible";
  run("xdotool windowfocus --sync " + window + " key ctrl+r");
  EXPECT_TRUE(wait_for_line("Reloading window: main"));
  EXPECT_TRUE(wait_for_line("Frontend boot ready")) << "Ctrl+R did not reload the page";
}

}  // namespace
}  // namespace quorlin
