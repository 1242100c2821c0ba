// The application on the headless platform with its update pieces: log
// lines, events, dialogs and exit requests recorded; the updater either a
// scripted one or the real manifest updater against a local service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/update_version.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "platform/manifest_updater.h"
#include "test_signing.h"
#include "tests/support/app_recorder.h"
#include "update_service.h"

namespace quorlin::testing {

// An updater whose answers the test writes. A check can take virtual time,
// or wait until the test lets it go.
class ScriptedUpdater final : public platform::Updater {
 public:
  // The runtime is held by reference for its virtual clock and sleep, so it must outlive this
  // updater.
  explicit ScriptedUpdater(platform::Runtime& runtime) : runtime_(runtime) {}

  // When set, ready() fails with this text.
  std::optional<std::string> not_ready;
  // Defaults to a successful check that finds no update, an empty optional.
  Result<std::optional<platform::UpdateRecord>> answer = std::optional<platform::UpdateRecord>();
  std::deque<platform::Duration> durations;  // virtual time each check takes
  bool hold = false;                         // wait for release()
  bool throws = false;                       // the check fails abnormally

  Status ready() const override {
    if (not_ready) return fail(*not_ready);
    return ok_status();
  }
  // A check stamps its start and bumps the entry count under the lock, wakes wait_entered(), takes
  // the next scripted duration, then blocks while `hold` is set; the sleep and the answer come
  // after.
  Result<std::optional<platform::UpdateRecord>> check(const std::string&) override {
    platform::Duration d{0};
    {
      std::unique_lock lock(mu_);
      // The start is stamped before the hold and the sleep, so starts() shows when each check
      // began, which the schedule test compares.
      starts_.push_back(runtime_.clock().now());
      ++entered_;
      cv_.notify_all();
      if (!durations.empty()) {
        d = durations.front();
        durations.pop_front();
      }
      // `hold` is read under mu_, so a test must set it before the check begins and clear it
      // through release() for the waiting check to wake.
      cv_.wait(lock, [&] { return !hold; });
    }
    // The sleep runs outside the lock, so starts() and release() stay usable meanwhile; a zero or
    // missing duration skips it.
    if (d.count() > 0) runtime_.sleep(d);
    // The throw comes after any sleep, so an abnormal failure still takes its scripted time.
    if (throws) throw std::runtime_error("abnormal failure");
    std::lock_guard lock(mu_);
    return answer;
  }
  // Installation is not scripted, so any attempt fails.
  Result<Installed> download_and_install(const platform::UpdateRecord&) override { return fail("not scripted"); }

  // Blocks the test thread until at least `n` checks have started since construction.
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold = false;
    cv_.notify_all();
  }
  // Returns a copy, so the caller iterates without holding mu_.
  std::vector<platform::Instant> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  platform::Runtime& runtime_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::Instant> starts_;
  int entered_ = 0;
};

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a per-process counter give each test its own root; remove_all clears
    // leftovers of an earlier run that had the same name.
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-updates-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(temp_root());
    // Logging is reset and restarted at Trace before the recorder attaches, so the DEBUG lines
    // tests expect are captured too.
    platform::log::reset_for_tests();
    (void)platform::log::start({platform::log::Level::Trace, false, {}, 40'000, {}});
    log_.attach();
    auto o = test_support::headless_options(root_ / "data");
    // Each event is recorded as its name, a space and the payload's JSON dump, the form tests
    // compare against; the second argument is ignored.
    o.observer.on_emit = [this](const std::string& e, const std::optional<std::string>&,
                                const platform::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(e + " " + payload.dump());
    };
    // A restart is recorded as "restart" whatever its code; a plain exit as "exit " and the code.
    o.observer.on_exit = [this](int code, bool restart) {
      std::lock_guard lock(mu_);
      exits_.push_back(restart ? "restart" : "exit " + std::to_string(code));
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
  }
  // The platform goes first, so anything it logs or writes while shutting down still reaches the
  // recorder and the folder removed below.
  void TearDown() override {
    platform_.reset();
    log_.detach();
    platform::log::reset_for_tests();
    std::filesystem::remove_all(root_);
  }

  platform::AppHandle app() { return platform_->app(); }
  std::filesystem::path temp_root() const { return root_ / "tmp"; }

  // Registers the updater with the app and returns a shared reference so the test can script it.
  std::shared_ptr<ScriptedUpdater> use_scripted() {
    auto u = std::make_shared<ScriptedUpdater>(app().runtime());
    app().manage<platform::Updater>(u);
    return u;
  }

  // The real updater against `endpoints`, verifying with `key`.
  void use_manifest_updater(std::vector<std::string> endpoints, const std::string& pubkey,
                            bool development = true) {
    // `development` maps to allow_loopback_http; the version 1.0.33 is the currentVersion every
    // expected event carries, and the exit callback feeds the on_exit recorder.
    platform::UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = pubkey;
    s.allow_loopback_http = development;
    s.app_version = "1.0.33";
    auto a = app();
    auto u = std::make_shared<platform::ManifestUpdater>(
        s, desktop::accept_update_version, make_fetch(),
        a.try_state<platform::InstallerLauncher>(), [a](int code) { a.exit(code); }, temp_root());
    app().manage<platform::Updater>(u);
  }
  // Fetches through whichever HttpClient the app holds in its state.
  platform::UpdateFetch make_fetch() { return platform::update_fetch_over(app().try_state<platform::HttpClient>()); }

  std::vector<std::string> logs() { return log_.lines(); }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  bool logged(const std::string& line) { return log_.contains(line); }
  std::vector<platform::HeadlessDialogs::Shown> dialogs() { return platform_->dialogs().shown(); }
  bool settle() { return platform_->settle(); }
  // Files left below the temporary root.
  std::size_t temp_files() {
    // Only regular files at any depth count; empty folders left behind do not.
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(temp_root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      n += it->is_regular_file();
    }
    return n;
  }

  std::filesystem::path root_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
  test_support::LogRecorder log_{true};
  std::mutex mu_;
  std::vector<std::string> events_, exits_;
};

}  // namespace quorlin::testing
