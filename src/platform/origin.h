// The application's own origin: where the embedded web interface is served.
// The real web view serves it under a custom scheme on the loopback host
// ("quorlin-app://localhost/"); the http(s) form under the reserved asset host
// ("https://quorlin-app.localhost/") is the form of systems whose web views cannot
// register a scheme, and the one the headless backend reports.
#pragma once

#include <string>
#include <string_view>

namespace quorlin::platform {

inline constexpr std::string_view kAppScheme = "quorlin-app";
inline constexpr std::string_view kLoopbackHost = "localhost";
inline constexpr std::string_view kAssetHost = "quorlin-app.localhost";

// "https://quorlin-app.localhost" + path (or http when `https` is false).
inline std::string asset_host_url(std::string_view path, bool https) {
  std::string url = https ? "https://" : "http://";
  url += kAssetHost;
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

}  // namespace quorlin::platform
