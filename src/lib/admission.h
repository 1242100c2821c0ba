// The gate in front of the application's own commands: only the
// application's windows showing its own pages may call them.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace quorlin::manifest {
struct AppConfiguration;
}
namespace quorlin::url {
class Url;
}

namespace quorlin::shell {

inline constexpr std::string_view kUntrustedWindow = "This window cannot invoke native commands";

// Whether `label` is one of the application's window labels.
bool is_trusted_label(std::string_view label);
// Whether a web view with `label` showing `page_url` may call native commands.
bool is_trusted_webview(std::string_view label, std::string_view page_url, const manifest::AppConfiguration& config);
// The same for a page address already parsed (nullptr: not a URL).
bool is_trusted_webview(std::string_view label, const url::Url* page, const manifest::AppConfiguration& config);
// Whether `page` is a page of the configured development server, which counts
// only outside the production identifier.
bool is_dev_server_page(const url::Url& page, const manifest::AppConfiguration& config);

// The command handler: admits or refuses the call, then dispatches it.
// Answers whether the call was handled.
bool guard_invoke(const platform::AppHandle& app, const platform::CommandCall& call);

}  // namespace quorlin::shell
