// The whole application on the headless platform, set up, with its events,
// log lines and reports recorded.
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

namespace quorlin::testing {

inline constexpr const char* kAppPage = "https://quorlin-app.localhost/";

class IntegrationTest : public ::testing::Test {
 protected:
  struct Answer {
    bool done = false;
    bool ok = false;
    platform::OrderedJson value;
  };

  void SetUp() override {
    platform::log::reset_for_tests();
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-integration-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    sink_ = platform::log::add_sink([this](const platform::log::Record& r, std::string_view) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
    });
    platform::HeadlessPlatform::Options o;
    o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
    o.app.dirs = platform::AppDirs::under_root(root_);
    o.app.log_to_stdout = false;
    o.observer.on_emit = [this](const std::string& e, const std::optional<std::string>& target,
                                const platform::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(e + "@" + target.value_or("*") + "=" + payload.dump());
    };
    o.on_report = [this](const platform::OrderedJson& what) {
      std::lock_guard lock(mu_);
      reports_.push_back(what.dump());
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    before_setup();
    shell::assemble_application(app(), shell::build_application_context(nullptr, nullptr),
                                std::make_shared<platform::MemoryCredentialStore>());
    auto st = platform_->on_main([this] { return shell::setup_application(app()); });
    ASSERT_TRUE(st && st.value());
    ASSERT_TRUE(platform_->settle());
    clear();
  }
  void TearDown() override {
    platform_.reset();
    platform::log::remove_sink(sink_);
    platform::log::reset_for_tests();
    std::filesystem::remove_all(root_);
  }
  // Failure injection before the setup step runs.
  virtual void before_setup() {}

  platform::AppHandle app() { return platform_->app(); }
  void settle() { ASSERT_TRUE(platform_->settle()); }
  void clear() {
    std::lock_guard lock(mu_);
    logs_.clear();
    events_.clear();
    reports_.clear();
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  int count_event(const std::string& e) {
    auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), e));
  }
  int shown() { return count_event("desktop:presentation-visibility@main=true"); }

  // Calls a command from a window's page; the answer arrives in the result.
  std::shared_ptr<Answer> invoke(const std::string& name, const std::string& window = "main",
                                 platform::Json args = platform::Json::object()) {
    auto answer = std::make_shared<Answer>();
    auto mu = std::make_shared<std::mutex>();
    platform::Responder responder([answer, mu](bool ok, platform::OrderedJson value) {
      std::lock_guard lock(*mu);
      answer->done = true;
      answer->ok = ok;
      answer->value = std::move(value);
    });
    app().invoke(platform::CommandCall(name, platform::WebviewInfo{window, window, kAppPage}, std::move(args),
                                       responder));
    return answer;
  }

  std::filesystem::path root_;
  platform::log::SinkId sink_{};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> events_;
  std::vector<std::string> reports_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace quorlin::testing
