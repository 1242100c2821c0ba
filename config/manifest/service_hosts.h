// Host names of outside services that the built-in configuration refers to.
// All of them live here and nowhere else.
#pragma once

#include <string_view>

namespace quorlin::manifest {

// The service API: production and development.
inline constexpr std::string_view kProductionApiHost = "api.quorlin.app";
inline constexpr std::string_view kDevelopmentApiHost = "api.quorlin.dev";

// Host part of the "cursor://" links that install the service's MCP server
// into that editor.
inline constexpr std::string_view kCursorDeepLinkHost = "mcp.quorlin.app";

// The CAPTCHA provider whose scripts the sign-in pages load: main host and
// static-content host, both under the path "/recaptcha/". The provider is
// reached through the service's own names; change them here only.
inline constexpr std::string_view kCaptchaHost = "captcha.quorlin.app";
inline constexpr std::string_view kCaptchaStaticHost = "captcha-static.quorlin.app";

// Development page server (loopback only).
inline constexpr int kDevServerPort = 3005;
inline constexpr int kDevApiPort = 3000;

}  // namespace quorlin::manifest

// The update-manifest host is not here: the update endpoints and the key that
// verifies updates are build settings (QUORLIN_UPDATER_ENDPOINTS and
// QUORLIN_UPDATER_PUBKEY in config/manifest/CMakeLists.txt).
