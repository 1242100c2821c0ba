// The assembled application on the headless platform, with its setup step
// run, its log lines and its emitted events recorded.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/context.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"

namespace quorlin::desktop_testing {

class DesktopFixture : public ::testing::Test {
 protected:
  // The identifier of the run: the production one unless a test says so.
  void start(const std::string& identifier = "com.quorlin.app", bool run_setup = true) {
    platform::log::reset_for_tests();
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    sink_ = platform::log::add_sink([this](const platform::log::Record& r, std::string_view) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
    });
    platform::HeadlessPlatform::Options o;
    o.app.info = {identifier, "Quorlin", "1.0.33"};
    o.app.dirs = platform::AppDirs::under_root(root_);
    o.app.log_to_stdout = false;
    o.observer.on_emit = [this](const std::string& e, const std::optional<std::string>& target,
                                const platform::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(e + "@" + target.value_or("*") + "=" + payload.dump());
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    shell::assemble_application(app(), shell::build_application_context(nullptr, nullptr),
                                std::make_shared<platform::MemoryCredentialStore>());
    if (run_setup) {
      auto st = platform_->on_main([this] { return shell::setup_application(app()); });
      ASSERT_TRUE(st && st.value());
      settle();
    }
    clear();
  }
  void TearDown() override {
    platform_.reset();
    if (sink_) platform::log::remove_sink(sink_);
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

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int count(const std::string& line) {
    auto l = lines();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    events_.clear();
  }

  static inline int counter_ = 0;
  std::filesystem::path root_;
  platform::log::SinkId sink_{};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace quorlin::desktop_testing
