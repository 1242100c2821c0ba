// The whole application on the headless platform, set up, with its events,
// log lines and reports recorded.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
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

namespace quorlin::testing {

// The page address given as the URL of the calling webview in every command that invoke() sends,
// so commands see a call from the application's own page.
inline constexpr const char* kAppPage = "https://quorlin-app.localhost/";

// Each test gets its own headless platform and temporary root. Setup output is cleared before the
// test body runs, so logs(), events() and reports() hold only what the test itself caused.
class IntegrationTest : public ::testing::Test {
 protected:
  // Filled in by the responder that invoke() builds. done stays false until the command answers,
  // so ok and value mean nothing before done is true.
  struct Answer {
    bool done = false;
    bool ok = false;
    platform::OrderedJson value;
  };

  // The steps run in a fixed order. The log recorder is attached before the platform is built, so
  // setup's lines are caught and then cleared. before_setup() runs once the platform exists but
  // before assembly and setup, so a subclass can make a platform facility fail before anything
  // registers with it.
  void SetUp() override {
    platform::log::reset_for_tests();
    static int counter = 0;
    // The process id and a per-process counter name the root, so test processes running side by
    // side and successive tests in one process never share a folder; anything left there earlier
    // is removed first.
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-integration-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    log_.attach();
    auto o = test_support::headless_options(root_);
    o.observer.on_emit = events_.observer();
    // Reports are stored under mu_ because the callback and the test thread can both reach
    // reports_; clear() and reports() take the same lock.
    o.on_report = [this](const platform::OrderedJson& what) {
      std::lock_guard lock(mu_);
      reports_.push_back(what.dump());
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    before_setup();
    test_support::assemble_whole_application(app());
    // Setup runs on the platform's main thread. The assertion needs both the call wrapper and the
    // value it carries to be true.
    auto st = platform_->on_main([this] { return shell::setup_application(app()); });
    ASSERT_TRUE(st && st.value());
    ASSERT_TRUE(platform_->settle());
    // Anything setup logged, emitted or reported is dropped here, so a test that counts events
    // starts from zero.
    clear();
  }
  void TearDown() override {
    // The platform is destroyed while the log recorder is still attached, and the root is removed
    // only after nothing uses it any more.
    platform_.reset();
    log_.detach();
    platform::log::reset_for_tests();
    std::filesystem::remove_all(root_);
  }
  // Failure injection before the setup step runs.
  virtual void before_setup() {}

  platform::AppHandle app() { return platform_->app(); }
  void settle() { ASSERT_TRUE(platform_->settle()); }
  void clear() {
    log_.clear();
    events_.clear();
    std::lock_guard lock(mu_);
    reports_.clear();
  }
  std::vector<std::string> logs() { return log_.lines(); }
  std::vector<std::string> events() { return events_.lines(); }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  int count_event(const std::string& e) { return events_.count(e); }
  // Counts main-window visibility events whose value is true, that is, how many times the main
  // window was shown.
  int shown() { return count_event("desktop:presentation-visibility@main=true"); }

  // Calls a command from a window's page; the answer arrives in the result.
  std::shared_ptr<Answer> invoke(const std::string& name, const std::string& window = "main",
                                 platform::Json args = platform::Json::object()) {
    // The answer and its mutex are shared, so the responder may run after invoke() returns.
    // Callers settle() before they read done.
    auto answer = std::make_shared<Answer>();
    auto mu = std::make_shared<std::mutex>();
    platform::Responder responder([answer, mu](bool ok, platform::OrderedJson value) {
      std::lock_guard lock(*mu);
      answer->done = true;
      answer->ok = ok;
      answer->value = std::move(value);
    });
    // The window label serves as both the webview label and the window label, so a command sees
    // the same name for both.
    app().invoke(platform::CommandCall(name, platform::WebviewInfo{window, window, kAppPage}, std::move(args),
                                       responder));
    return answer;
  }

  std::filesystem::path root_;
  test_support::LogRecorder log_;
  test_support::EventRecorder events_;
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace quorlin::testing
