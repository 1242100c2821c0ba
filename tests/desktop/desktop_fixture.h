// The assembled application on the headless platform, with its setup step
// run, its log lines and its emitted events recorded.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tray_state.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "tests/support/app_recorder.h"
#include "tests/support/assembled_app.h"

namespace quorlin::desktop_testing {

class DesktopFixture : public ::testing::Test {
 protected:
  // The identifier of the run: the production one unless a test says so.
  void start(const std::string& identifier = "com.quorlin.app", bool run_setup = true) {
    platform::log::reset_for_tests();
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    log_.attach();
    auto o = test_support::headless_options(root_, identifier);
    o.observer.on_emit = events_.observer();
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    test_support::assemble_whole_application(app());
    if (run_setup) {
      auto st = platform_->on_main([this] { return shell::setup_application(app()); });
      ASSERT_TRUE(st && st.value());
      settle();
    }
    clear();
  }
  void TearDown() override {
    platform_.reset();
    log_.detach();
    platform::log::reset_for_tests();
    std::filesystem::remove_all(root_);
  }

  platform::AppHandle app() { return platform_->app(); }
  platform::HeadlessWindowBackend& windows() { return platform_->windows(); }
  void settle() { ASSERT_TRUE(platform_->settle()); }

  template <class F>
  auto on_main(F f) {
    auto r = platform_->on_main(std::move(f));
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
  }

  std::vector<std::string> lines() { return log_.lines(); }
  std::vector<std::string> events() { return events_.lines(); }
  int count(const std::string& line) { return log_.count(line); }
  void clear() {
    log_.clear();
    events_.clear();
  }

  static inline int counter_ = 0;
  std::filesystem::path root_;
  test_support::LogRecorder log_;
  test_support::EventRecorder events_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

// The fixture started with the defaults, and the popover's remembered
// visibility cleared before and after each test.
class TrayPopoverFixture : public DesktopFixture {
 protected:
  void SetUp() override {
    desktop::TRAY_POPOVER_VISIBLE = false;
    desktop::TRAY_POPOVER_HIDDEN_BY_FOCUS_MS = -1;
    start();
  }
  void TearDown() override {
    DesktopFixture::TearDown();
    desktop::TRAY_POPOVER_VISIBLE = false;
    desktop::TRAY_POPOVER_HIDDEN_BY_FOCUS_MS = -1;
  }
};

}  // namespace quorlin::desktop_testing
