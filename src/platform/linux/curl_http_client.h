// The HTTP client on libcurl, used by every backend (the headless
// application included).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/http_client.h"

namespace quorlin::platform {

class CurlHttpClient : public HttpClient {
 public:
  struct Config {
    // Certificates to trust for sessions that name no file of their own.
    std::optional<std::filesystem::path> ca_file;
    // Caps every session's total time-out (test builds of the application
    // shorten the 120 s of the upload this way).
    std::optional<std::chrono::milliseconds> max_total_timeout;
  };

  CurlHttpClient();
  explicit CurlHttpClient(Config config);

  Result<std::unique_ptr<HttpSession>> session(const HttpClientOptions& options) override;

 private:
  Config config_;
};

}  // namespace quorlin::platform
