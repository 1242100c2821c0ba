// A headless application over a throwaway data folder, with its log lines and
// emitted events recorded, and helpers that lay out recordings by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "recording/store.h"
#include "app_recorder.h"
#include "temp_dir.h"

namespace quorlin::recording::testing {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Fixed ids shaped like UUIDs, for laying out recording folders by hand.
inline constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kId3 = "33333333-3333-4333-8333-333333333333";

class RecordingFixture : public ::testing::Test {
 protected:
  // Logging is reset and restarted for each test without stdout output, and the recorder is
  // attached before the platform is built so every line is captured. on_emit stores each event
  // under mu_, since emits may come from other threads.
  void SetUp() override {
    platform::log::reset_for_tests();
    platform::log::LogConfig config;
    config.to_stdout = false;
    ASSERT_TRUE(platform::log::start(config).ok());
    log_.attach();
    auto o = test_support::headless_options(root_.path());
    o.observer.on_emit = [this](const std::string& e, const std::optional<std::string>&,
                                const platform::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({e, payload});
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
  }
  // The platform is destroyed before the recorder detaches, so lines logged during shutdown are
  // still captured.
  void TearDown() override {
    platform_.reset();
    log_.detach();
    platform::log::reset_for_tests();
  }

  platform::AppHandle app() const { return platform_->app(); }
  // Recordings live under data/recordings in the temporary root; the fixture does not create this
  // folder.
  fs::path recordings() const { return root_.path() / "data" / "recordings"; }
  fs::path folder(const std::string& name) const { return recordings() / name; }

  // A recording folder with a meta.json of `meta` (an object merged over an
  // id and state) and, when `audio` is given, an audio.ogg of that content.
  fs::path lay_out(const std::string& name, const nlohmann::json& meta,
                   std::optional<std::string> audio = std::nullopt) {
    // Writes meta.json as `meta` is given, so a test may put any JSON there; an empty audio string
    // still creates a zero-byte audio.ogg.
    fs::create_directories(folder(name));
    write_file(folder(name) / "meta.json", meta.dump());
    if (audio) write_file(folder(name) / "audio.ogg", *audio);
    return folder(name);
  }
  // Only id, state and startedAt are set, so every other field takes its default on load.
  static nlohmann::json meta(const std::string& id, const std::string& state, const std::string& started_at = "") {
    return {{"id", id}, {"state", state}, {"startedAt", started_at}};
  }

  std::vector<std::string> logs() { return log_.lines(); }
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  // Returns a copy taken under the lock, so a test can inspect events while emits continue.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Declared before platform_, so the temporary folder outlives the platform.
  test_support::TempDir root_{"quorlin-recording"};
  std::unique_ptr<platform::HeadlessPlatform> platform_;

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  test_support::LogRecorder log_{true};
};

}  // namespace quorlin::recording::testing
