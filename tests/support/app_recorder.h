// Pieces the headless application fixtures share: the options of a
// headless application over a throwaway root, and recorders of its log
// lines and emitted events.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless/headless_platform.h"
#include "platform/log.h"

namespace quorlin::test_support {

// A headless application named "Quorlin" 1.0.33 with its folders below
// `root` and no log output on stdout.
inline platform::HeadlessPlatform::Options headless_options(const std::filesystem::path& root,
                                                            const std::string& identifier = "com.quorlin.app") {
  platform::HeadlessPlatform::Options o;
  o.app.info = {identifier, "Quorlin", "1.0.33"};
  o.app.dirs = platform::AppDirs::under_root(root);
  o.app.log_to_stdout = false;
  return o;
}

// Records lines held by a mutex; the base of the recorders below.
class LineRecorder {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool contains(const std::string& line) const { return count(line) > 0; }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 protected:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Log lines as "LEVEL message", or "LEVEL target message" when the target
// is wanted, from a sink added by attach() and removed by detach().
class LogRecorder : public LineRecorder {
 public:
  explicit LogRecorder(bool with_target = false) : with_target_(with_target) {}
  ~LogRecorder() { detach(); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void attach() {
    detach();
    sink_ = platform::log::add_sink([this](const platform::log::Record& r, std::string_view) {
      std::string line(platform::log::level_name(r.level));
      if (with_target_) line += " " + r.target;
      add(line + " " + r.message);
    });
  }
  void detach() {
    if (sink_) platform::log::remove_sink(sink_);
    sink_ = {};
  }

 private:
  bool with_target_;
  platform::log::SinkId sink_{};
};

// Emitted events as "name@target=payload" ("*" for no target), from the
// observer that observer() hands out.
class EventRecorder : public LineRecorder {
 public:
  std::function<void(const std::string&, const std::optional<std::string>&, const platform::OrderedJson&)>
  observer() {
    return [this](const std::string& e, const std::optional<std::string>& target,
                  const platform::OrderedJson& payload) {
      add(e + "@" + target.value_or("*") + "=" + payload.dump());
    };
  }
};

}  // namespace quorlin::test_support
