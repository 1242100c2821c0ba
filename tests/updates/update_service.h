// A real local update service on 127.0.0.1 for the tests: it serves what a
// test puts under a path (manifests of both forms, 204, errors, bad JSON,
// signed artifacts) and records every request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::testing {

class UpdateService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // How long the service takes before it answers.
    std::chrono::milliseconds delay{0};
  };
  struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;
  };

  UpdateService() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::unique_lock lock(mu_);
        requests_.push_back({req.method, req.path, {req.headers.begin(), req.headers.end()}});
        if (stalled_.count(req.path)) {
          // Never answers until released (or the service stops).
          stall_cv_.wait(lock, [&] { return released_; });
          return;
        }
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      if (reply.status != 204) res.set_content(reply.body, reply.content_type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateService() {
    release_stalls();
    server_.stop();
    thread_.join();
  }
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void serve_bytes(const std::string& path, std::string bytes) {
    serve(path, {200, std::move(bytes), "application/octet-stream"});
  }
  // A release with a download entry of its own.
  void serve_single(const std::string& path, const std::string& version, const nlohmann::json& notes,
                    const std::string& url, const std::string& signature) {
    nlohmann::json m = {{"version", version}, {"url", url}, {"signature", signature}};
    if (!notes.is_null()) m["notes"] = notes;
    serve(path, {200, m.dump()});
  }
  // A release with a platform map: key -> (url, signature).
  void serve_platforms(const std::string& path, const std::string& version, const nlohmann::json& notes,
                       const std::map<std::string, std::pair<std::string, std::string>>& platforms) {
    nlohmann::json m = {{"version", version}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", nlohmann::json::object()}};
    if (!notes.is_null()) m["notes"] = notes;
    for (const auto& [key, entry] : platforms) m["platforms"][key] = {{"url", entry.first}, {"signature", entry.second}};
    serve(path, {200, m.dump()});
  }

  // Requests for `path` get no answer until release_stalls().
  void stall(const std::string& path) {
    std::lock_guard lock(mu_);
    stalled_.insert(path);
  }
  void release_stalls() {
    std::lock_guard lock(mu_);
    released_ = true;
    stall_cv_.notify_all();
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.path);
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::set<std::string> stalled_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

}  // namespace quorlin::testing
