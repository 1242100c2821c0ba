/*
 * Drives the whole assembled application's start on a headless platform with a virtual clock. The
 * tests check what setup builds, what comes due at fixed times after it, which leftovers of
 * interrupted writes are removed, the order in which facilities are registered, and how setup
 * failures are handled. The StartupTest fixture gives each test a fresh folder, attaches a log
 * recorder, and hooks an event recorder into the platform's emit observer before the application
 * is assembled. Tests call setup(), which runs setup_application on the main thread and then
 * settles. They move time with advance() and count log lines and emitted events.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/run.h"
#include "lib/setup.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "tests/support/app_recorder.h"
#include "tests/support/assembled_app.h"

using namespace quorlin;
using namespace std::chrono_literals;

namespace startup_test {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging is reset at both ends of each test so that line counts never carry over between
    // tests.
    platform::log::reset_for_tests();
    // The pid plus a per-process counter keeps folder names distinct across processes and tests.
    // remove_all clears anything left under the same name.
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-startup-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    log_.attach();
    auto o = test_support::headless_options(root_);
    // The observer is set before the platform is built, so events emitted during setup are
    // recorded too.
    o.observer.on_emit = events_.observer();
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    test_support::assemble_whole_application(platform_->app());
  }
  void TearDown() override {
    platform_.reset();
    log_.detach();
    platform::log::reset_for_tests();
    std::filesystem::remove_all(root_);
  }
  Status setup() {
    auto r = platform_->on_main([this] { return shell::setup_application(platform_->app()); });
    EXPECT_TRUE(platform_->settle());
    // A failed main-thread call becomes a failed Status with its error. The settle result is only
    // checked and does not change the return value.
    return r ? r.value() : Status(fail(r.error()));
  }
  int count(const std::string& line) { return log_.count(line); }
  int count_events(const std::string& e) { return events_.count(e); }
  // Assumes the main window exists; tests call this only after a successful setup.
  bool main_visible() { return platform_->app().get_window("main")->is_visible().value(); }

  static inline int counter_ = 0;
  std::filesystem::path root_;
  test_support::LogRecorder log_;
  test_support::EventRecorder events_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace startup_test

using startup_test::StartupTest;

TEST_F(StartupTest, TimelineOnTheVirtualClock) {
  // An enabled companion comes back 0.9 s after the setup step.
  std::filesystem::create_directories(root_ / "data");
  // With the companion enabled on disk, setup schedules its window.
  std::ofstream(root_ / "data" / "nubbo-companion.json") << R"({"enabled": true})";
  ASSERT_TRUE(setup());
  auto app = platform_->app();
  ASSERT_TRUE(app.get_window("main").has_value());
  EXPECT_FALSE(main_visible());  // built hidden
  EXPECT_TRUE(platform_->windows().app_menu().has_value());
  EXPECT_TRUE(std::filesystem::exists(root_ / "logs" / "Quorlin.log"));

  // The companion task comes due at 0.9 s, the recordings scan at 5 s.
  const std::string scan = "INFO [recording] found 1 local recording(s)";
  // This recording is laid out after setup but before the scan, and its meta.json has no
  // startedAt.
  const auto recording = root_ / "data" / "recordings" / "11111111-1111-4111-8111-111111111111";
  std::filesystem::create_directories(recording);
  std::ofstream(recording / "meta.json") << R"({"id":"11111111-1111-4111-8111-111111111111","state":"paused"})";
  // Advancing by 900 ms minus 1 ns and then by 1 ns pins the companion window to exactly 0.9 s.
  platform_->advance(900ms - 1ns);
  EXPECT_FALSE(app.get_window("nubbo-companion"));
  platform_->advance(1ns);
  EXPECT_TRUE(app.get_window("nubbo-companion"));

  const std::string visible = "desktop:presentation-visibility@main=true";
  // Times add up: 0.9 s plus 1.1 s is 2 s, when the hidden main window is shown and exactly one
  // visibility event goes out.
  platform_->advance(1100ms - 1ns);
  EXPECT_FALSE(main_visible());
  EXPECT_EQ(count_events(visible), 0);
  platform_->advance(1ns);
  EXPECT_TRUE(main_visible());
  EXPECT_EQ(count_events(visible), 1);

  // The scan reports the paused recording as recorded and interrupted, with an empty startedAt
  // because meta.json had none.
  platform_->advance(3s - 1ns);  // 5 s minus 1 ns since setup
  EXPECT_EQ(count(scan), 0);
  EXPECT_EQ(count_events("recording:orphans-found@*="
                         R"([{"id":"11111111-1111-4111-8111-111111111111","state":"recorded","startedAt":"",)"
                         R"("durationMs":0,"fileSizeBytes":0,"interrupted":true}])"),
            0);
  platform_->advance(1ns);
  EXPECT_EQ(count(scan), 1);
  EXPECT_EQ(count_events("recording:orphans-found@*="
                         R"([{"id":"11111111-1111-4111-8111-111111111111","state":"recorded","startedAt":"",)"
                         R"("durationMs":0,"fileSizeBytes":0,"interrupted":true}])"),
            1);

  const std::string check = "INFO Checking for updates...";
  // The clock reaches 30 s here, when both update check lines appear at once.
  platform_->advance(25s - 1ns);  // 30 s minus 1 ns since setup
  EXPECT_EQ(count(check), 0);
  platform_->advance(1ns);
  EXPECT_EQ(count(check), 2);  // the first check, then the interval's first tick at once
  // One interval of 3600 s later, the next tick adds the third line.
  platform_->advance(3600s - 1ns);
  EXPECT_EQ(count(check), 2);
  platform_->advance(1ns);
  EXPECT_EQ(count(check), 3);
  // A local build logs nothing else and emits no update event.
  EXPECT_EQ(count_events("update-error@*=\"\""), 0);
}

// A start after writes were cut short by the process's end: the temporary
// files they left beside a store, the log and a recording's meta.json are
// removed before those are read; names that only look alike, another file's
// temporary file, a folder and a link of such a name stay.
TEST_F(StartupTest, TemporaryFilesOfInterruptedWritesAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path data = root_ / "data", logs = root_ / "logs";
  const fs::path recording = data / "recordings" / "11111111-1111-4111-8111-111111111111";
  fs::create_directories(recording);
  fs::create_directories(logs);
  // This store has real content, which must survive unchanged.
  std::ofstream(data / "main-window.json") << R"({"last_path": "/tasks/7"})";
  std::ofstream(recording / "meta.json") << R"({"id":"11111111-1111-4111-8111-111111111111","state":"recorded"})";
  // Removed leftovers are a store or log name followed by ".tmp-" and six letters or digits, and a
  // bare "meta.json.tmp" in a recording. The entries kept differ by a shorter or longer suffix, an
  // underscore, a dot, a prefix, another base name, a rotated log, or a suffixed meta.json.
  const std::vector<fs::path> leftovers = {data / "main-window.json.tmp-Ab3dE9", logs / "Quorlin.log.tmp-000xyZ",
                                           recording / "meta.json.tmp"};
  const std::vector<fs::path> others = {
      data / "main-window.json.tmp-Ab3dE",    data / "main-window.json.tmp-Ab3dE9x", data / "main-window.json.tmp-Ab_dE9",
      data / "main-window.json.tmp.Ab3dE9",   data / "xmain-window.json.tmp-Ab3dE9", data / "notes.json.tmp-Ab3dE9",
      logs / "Quorlin.log.1.tmp-Ab3dE9",      recording / "meta.json.tmp-Ab3dE9",
  };
  for (const auto& p : leftovers) std::ofstream(p) << "{\"half\": ";
  for (const auto& p : others) std::ofstream(p) << "kept";
  // The folder and the link match a leftover's name pattern but are not regular files, so both
  // must stay.
  const fs::path folder = data / "main-window.json.tmp-Folder";
  const fs::path link = data / "main-window.json.tmp-Link01";
  fs::create_directories(folder);
  std::ofstream(folder / "inside") << "kept";
  fs::create_symlink(data / "notes.json.tmp-Ab3dE9", link);

  ASSERT_TRUE(setup());
  // meta.json.tmp in the recording is removed by the repair at 5 s.
  platform_->advance(5s);  // the recordings' start-up repair
  // symlink_status makes a dangling link still count as existing.
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::is_regular_file(folder / "inside"));
  EXPECT_TRUE(fs::is_symlink(link));
  std::ifstream kept(data / "main-window.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({"last_path": "/tasks/7"})");
}

TEST_F(StartupTest, FacilitiesAreRegisteredInTheirFixedOrder) {
  EXPECT_EQ(platform_->app().facility_names(),
            (std::vector<std::string>{"single-instance", "updater", "notification", "dialog", "fs", "process", "opener",
                                      "store", "sql", "deep-link", "app", "event", "image", "menu", "path",
                                      "resources", "tray", "webview", "window"}));
}

TEST_F(StartupTest, NonFatalFailuresAreLoggedAndTheStartGoesOn) {
  // Only the tray's create step fails.
  platform_->tray().inject_failure("create", "no notification area");
  ASSERT_TRUE(setup());
  // The error is logged and the success line is not; the start goes on and the menu is still
  // built.
  EXPECT_EQ(count("ERROR Failed to setup tray icon: Failed to create tray icon: no notification area"), 1);
  EXPECT_EQ(count("INFO Tray icon setup complete and stored in app state"), 0);
  EXPECT_TRUE(platform_->tray().icons().empty());
  EXPECT_TRUE(platform_->windows().app_menu().has_value());
}

TEST_F(StartupTest, TheTrayIconIsMadeFromTheBuiltInImageAndKeptAsState) {
  ASSERT_TRUE(setup());
  EXPECT_EQ(count("INFO System tray icon created successfully"), 1);
  EXPECT_EQ(count("INFO Tray icon setup complete and stored in app state"), 1);
  auto icons = platform_->tray().icons();
  ASSERT_EQ(icons.size(), 1u);
  // The tray image is 44 by 44.
  EXPECT_EQ(icons[0].width, 44u);
  EXPECT_EQ(icons[0].height, 44u);
  EXPECT_EQ(icons[0].tooltip, "Quorlin - Quick Tasks");
  EXPECT_EQ(icons[0].title, std::nullopt);
  EXPECT_TRUE(icons[0].icon_as_template);
  EXPECT_FALSE(icons[0].has_menu);
}

TEST_F(StartupTest, AFailedMainWindowEndsTheSetupBeforeTheMenu) {
  // Setup returns the window error unchanged. No menu is built, and advancing past the 2 s show
  // emits no visibility event.
  platform_->windows().inject_failure("main", "create", "no display");
  auto st = setup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no display");
  EXPECT_FALSE(platform_->windows().app_menu().has_value());
  platform_->advance(3s);
  EXPECT_EQ(count_events("desktop:presentation-visibility@main=true"), 0);
}

TEST_F(StartupTest, BootReadyBeforeTwoSecondsShowsTheWindowThenAndAgainAtTwoSeconds) {
  ASSERT_TRUE(setup());
  // Boot-ready is sent at 1 s, before the timed show.
  platform_->advance(1s);
  auto app = platform_->app();
  int answers = 0;
  app.invoke(platform::CommandCall("frontend_boot_ready",
                                   {"main", "main", "https://quorlin-app.localhost/index.html"},
                                   platform::Json::object(),
                                   platform::Responder([&](bool ok, platform::OrderedJson v) {
                                     EXPECT_TRUE(ok);
                                     EXPECT_TRUE(v.is_null());
                                     ++answers;
                                   })));
  ASSERT_TRUE(platform_->settle());
  // It is answered once with null and shows the window at once with one event. The timed show at 2
  // s emits a second event.
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(main_visible());
  EXPECT_EQ(count("INFO Frontend boot ready — showing main window"), 1);
  const std::string visible = "desktop:presentation-visibility@main=true";
  EXPECT_EQ(count_events(visible), 1);
  platform_->advance(1s);
  EXPECT_EQ(count_events(visible), 2);
}
