// The application's own origin: where the web views load the embedded web
// interface from, and which pages count as the application's own.
//
// Two forms address the embedded interface:
//   - the custom URI scheme served by the asset protocol handler, always with
//     the loopback host name: "quorlin-app://localhost/index.html" (the form
//     the Linux web view uses: a custom scheme registered as secure gives the
//     page a secure context);
//   - http or https on the reserved asset host, default port only:
//     "https://quorlin-app.localhost/index.html" (the form a web view uses
//     where it can intercept http(s) requests itself).
// The custom scheme is deliberately not the deep-link scheme ("quorlin"), so
// that a deep link can never be confused with a page of the application.
#pragma once

#include <string_view>

#include "platform/origin.h"

namespace quorlin::url {
class Url;
}

namespace quorlin::manifest {

// Custom URI scheme of the asset protocol.
inline constexpr std::string_view kAppScheme = platform::kAppScheme;
// The only host accepted with kAppScheme.
inline constexpr std::string_view kAppSchemeHost = platform::kLoopbackHost;
// Origin of the custom-scheme form (no trailing slash).
inline constexpr std::string_view kAppSchemeOrigin = "quorlin-app://localhost";

// Reserved host name under which the embedded interface is served over http
// and https. Names below ".localhost" never resolve to a remote machine.
inline constexpr std::string_view kAssetHost = platform::kAssetHost;

// Page-to-native IPC as the content security policy names it: the "ipc:"
// scheme and the IPC pseudo-host over http and https.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcHost = "ipc.localhost";

// The loopback host name used by the development page server.
inline constexpr std::string_view kLoopbackHost = "localhost";

// True when `page` is one of the application's own pages: no user name or
// password, and either the custom scheme with exactly the loopback host name
// (any port), or http/https with exactly the asset host and no port other
// than the scheme's default.
bool is_app_page(const url::Url& page) noexcept;
// Same for a URL text; a text that does not parse is not an own page.
bool is_app_page(std::string_view page_url);

}  // namespace quorlin::manifest
