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
#include "tests/support/temp_dir.h"

namespace windowing_test {

using namespace quorlin;

inline std::optional<std::string> some(const char* s) { return std::string(s); }

class WindowingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::reset_for_tests();
    sink_ = platform::log::add_sink([this](const platform::log::Record& r, std::string_view) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
    });
    platform::log::LogConfig config;
    config.to_stdout = false;
    ASSERT_TRUE(platform::log::start(config));
    platform::HeadlessPlatform::Options o;
    o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
    o.app.dirs = platform::AppDirs::under_root(tmp_.path());
    o.app.log_to_stdout = false;
    o.observer.on_emit = [this](const std::string& e, const std::optional<std::string>& target,
                                const platform::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(e + "@" + target.value_or("*") + "=" + payload.dump());
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    app().manage(std::make_shared<manifest::AppConfiguration>(manifest::build_app_configuration()));
  }
  void TearDown() override {
    platform_.reset();
    platform::log::stop();
    platform::log::remove_sink(sink_);
    platform::log::reset_for_tests();
  }

  platform::AppHandle app() { return platform_->app(); }
  platform::HeadlessWindowBackend& windows() { return platform_->windows(); }
  std::filesystem::path store_path(const std::string& file) { return app().dirs().data / file; }
  void fail_store(const std::string& file, platform::StoreRegistry::Op op, const std::string& text) {
    app().stores().inject_failure(store_path(file), op, text);
  }
  // Runs `f` on the main thread and waits for it.
  template <class F>
  auto on_main(F f) {
    auto r = platform_->on_main(std::move(f));
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int log_count(const std::string& line) {
    auto l = logs();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }

  test_support::TempDir tmp_{"quorlin-windowing"};
  platform::log::SinkId sink_{};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> events_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace windowing_test
