// A cpp-httplib server on 127.0.0.1 with a port of its own, listening on a
// thread of its own from construction until destruction.
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace quorlin::test_support {

class LocalHttpServer {
 public:
  LocalHttpServer() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
  }
  ~LocalHttpServer() { stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds a free port and starts serving; handlers must be set before.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quorlin::test_support
