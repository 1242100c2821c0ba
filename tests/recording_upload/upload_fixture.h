// A headless application with the development identifier over a throwaway
// data folder, the real HTTP client, and a local upload service; events and
// log lines are recorded, and each progress event with the meta.json that was
// on disk when it was emitted.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "recording/service.h"
#include "recording/store.h"
#include "recording/upload.h"
#include "support/app_recorder.h"
#include "support/temp_dir.h"
#include "support/upload_service.h"

namespace quorlin::recording::testing {

namespace fs = std::filesystem;
using test_support::UploadService;
using Endpoint = UploadService::Endpoint;
using Fault = UploadService::Fault;

inline constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Faults of the local service.
inline Fault status_fault(int status, std::string body = "", std::string content_type = "") {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
inline Fault delay_fault(std::chrono::milliseconds d) {
  Fault f;
  f.delay = d;
  return f;
}
inline Fault cut_fault() {
  Fault f;
  f.cut = true;
  return f;
}
inline Fault json_fault(std::string json) {
  Fault f;
  f.json = std::move(json);
  return f;
}
inline Fault part_list_fault(std::set<std::uint32_t> omit, std::set<std::uint32_t> repeat = {},
                             std::vector<std::uint32_t> invent = {}) {
  Fault f;
  f.omit = std::move(omit);
  f.repeat = std::move(repeat);
  f.invent = std::move(invent);
  return f;
}
inline Fault etag_fault(std::optional<std::string> etag) {
  Fault f;
  if (etag) f.etag = std::move(etag); else f.no_etag = true;
  return f;
}

// Bytes that differ from part to part.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_app("com.quorlin.app.dev"); }
  void start_app(const std::string& identifier) {
    platform::log::reset_for_tests();
    platform::log::LogConfig config;
    config.to_stdout = false;
    ASSERT_TRUE(platform::log::start(config).ok());
    log_.attach();
    service_.start();
    identifier_ = identifier;
    open_platform(std::chrono::milliseconds(500));
  }
  // Builds the application anew with each request's time-out capped at
  // `http_timeout`. The fixture caps it at 500 ms, so that answers the
  // service holds back end an upload quickly; a test that holds an answer
  // until it releases it needs a cap longer than its hold.
  void reopen_app(std::chrono::milliseconds http_timeout) {
    platform_.reset();
    open_platform(http_timeout);
  }
  void open_platform(std::chrono::milliseconds http_timeout) {
    auto o = test_support::headless_options(root_.path(), identifier_);
    o.http.max_total_timeout = http_timeout;
    o.observer.on_emit = [this](const std::string& e, const std::optional<std::string>&,
                                const platform::OrderedJson& payload) {
      Event ev{e, nlohmann::json::parse(payload.dump()), nullptr, payload.dump()};
      std::string meta = test_support::read_file(folder() / "meta.json");
      if (!meta.empty()) ev.meta_on_disk = nlohmann::json::parse(meta);
      std::function<void(const Event&)> hook;
      {
        std::lock_guard lock(mu_);
        events_.push_back(ev);
        hook = on_event_;
      }
      if (hook) hook(ev);
    };
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
  }
  void TearDown() override {
    service_.release();
    platform_.reset();
    service_.stop();
    log_.detach();
    platform::log::reset_for_tests();
  }

  platform::AppHandle app() const { return platform_->app(); }
  fs::path folder(const std::string& id = kId) const { return root_.path() / "data" / "recordings" / id; }

  // A recording folder with meta.json (`extra` merged over a finished
  // recording) and audio.ogg.
  fs::path lay_out(const std::string& audio, const nlohmann::json& extra = nlohmann::json::object(),
                   const std::string& id = kId) {
    nlohmann::json meta = {{"id", id}, {"startedAt", "2026-01-02T03:04:05Z"}, {"durationMs", 61999},
                           {"state", "recorded"}};
    meta.update(extra);
    fs::create_directories(folder(id));
    test_support::write_file(folder(id) / "meta.json", meta.dump());
    test_support::write_file(folder(id) / "audio.ogg", audio);
    test_support::write_file(original_, audio);
    service_.expect_file(original_);
    return folder(id);
  }
  nlohmann::json meta_on_disk(const std::string& id = kId) const {
    return nlohmann::json::parse(test_support::read_file(folder(id) / "meta.json"));
  }

  UploadAuth auth() const { return UploadAuth{"tok-secret", service_.base(), std::string("org-7")}; }

  // Starts the uploader on the runtime, as the command's task would.
  std::future<Status> start_upload(const std::string& id = kId) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    UploadAuth a = auth();
    a.api_base_url = service_.base() + "//";
    app().runtime().spawn([this, promise, id, a] { promise->set_value(upload_recording(app(), folder(id), id, a)); });
    return future;
  }
  std::future<Status> start_command(const std::string& id, UploadAuth a) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    app().runtime().spawn([this, promise, id, a]() mutable {
      promise->set_value(recording_upload(app(), manager_, id, std::move(a)));
    });
    return future;
  }
  // Lets the upload run, moving the clock over every pause, until it ends.
  Status finish(std::future<Status>& f) {
    for (int i = 0; i < 1000; ++i) {
      platform_->settle();
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return f.get();
      platform_->advance(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "the upload did not end";
    return fail(std::string("did not end"));
  }
  Status upload(const std::string& id = kId) {
    auto f = start_upload(id);
    return finish(f);
  }

  struct Event {
    std::string name;
    nlohmann::json payload;
    nlohmann::json meta_on_disk;
    std::string raw;  // the payload as sent
  };
  std::vector<Event> events(const std::string& name = "") {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> logs() { return log_.lines(); }
  // Runs after each event has been recorded, on the thread that emitted it.
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mu_);
    on_event_ = std::move(hook);
  }

  test_support::TempDir root_{"quorlin-upload"};
  test_support::TempDir service_dir_{"quorlin-upload-service"};
  fs::path original_ = service_dir_.path() / "original.ogg";
  UploadService service_;
  RecordingManager manager_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;

 private:
  std::string identifier_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::function<void(const Event&)> on_event_;
  test_support::LogRecorder log_{true};
};

}  // namespace quorlin::recording::testing
