// A headless application with the built-in configuration, for the window
// management tests: log lines and emitted events are recorded.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/app_config.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "platform/store.h"
#include "tests/support/app_recorder.h"
#include "tests/support/temp_dir.h"

namespace windowing_test {

using namespace quorlin;

// Wraps a C string in an optional string, for expectations that compare against optional text.
inline std::optional<std::string> some(const char* s) { return std::string(s); }

class WindowingTest : public ::testing::Test {
 protected:
  // Order matters: logging is reset and the recorder attached before start, so lines written while
  // starting are captured. Stdout is off so output goes only to the recorder. The platform is
  // given the event observer at construction, and the built-in configuration is managed before any
  // test body runs.
  void SetUp() override {
    platform::log::reset_for_tests();
    log_.attach();
    platform::log::LogConfig config;
    config.to_stdout = false;
    ASSERT_TRUE(platform::log::start(config));
    auto o = test_support::headless_options(tmp_.path());
    o.observer.on_emit = events_.observer();
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    app().manage(std::make_shared<manifest::AppConfiguration>(manifest::build_app_configuration()));
  }
  // Undoes SetUp in reverse: the platform goes before the log stops, and the global log state is
  // reset so the next test starts empty.
  void TearDown() override {
    platform_.reset();
    platform::log::stop();
    log_.detach();
    platform::log::reset_for_tests();
  }

  platform::AppHandle app() { return platform_->app(); }
  platform::HeadlessWindowBackend& windows() { return platform_->windows(); }
  // Store files live under the application's data directory. fail_store injects a fault for one
  // file and operation there.
  std::filesystem::path store_path(const std::string& file) { return app().dirs().data / file; }
  void fail_store(const std::string& file, platform::StoreRegistry::Op op, const std::string& text) {
    app().stores().inject_failure(store_path(file), op, text);
  }
  // Runs `f` on the main thread and waits for it.
  template <class F>
  auto on_main(F f) {
    // Records a test failure if the main-thread run did not complete, then hands back the
    // function's own result.
    auto r = platform_->on_main(std::move(f));
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
  }
  std::vector<std::string> logs() { return log_.lines(); }
  std::vector<std::string> events() { return events_.lines(); }
  int log_count(const std::string& line) { return log_.count(line); }

  test_support::TempDir tmp_{"quorlin-windowing"};
  test_support::LogRecorder log_;
  test_support::EventRecorder events_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace windowing_test
