// Answers a web view's request for a page or file of the application's own
// origin from an embedded asset table: path normalisation, the fallbacks that
// let every route of the single-page interface load "/index.html", the
// content type, and the Content-Security-Policy header of HTML pages.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.h"

namespace quorlin::assets {

// Placeholders that a page puts where a fresh nonce belongs, typically as
// `<script nonce="__QUORLIN_SCRIPT_NONCE__">`. When the matching directive may
// be modified, every occurrence is replaced on each request with its own
// random nonce, which is added to that directive as a 'nonce-…' source.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUORLIN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORLIN_STYLE_NONCE__";

// One directive of a content security policy: its (lower-case) name and its
// sources in order, e.g. {"script-src", {"'self'", "'wasm-unsafe-eval'"}}.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const CspDirective&) const = default;
};
using CspPolicy = std::vector<CspDirective>;

// Parses a policy text ("default-src 'self'; script-src 'self' …"): directives
// separated by ";", tokens by ASCII white space; empty directives are skipped.
CspPolicy parse_csp(std::string_view text);
// Each directive as its name and sources separated by blanks, joined by "; ".
std::string csp_to_string(const CspPolicy& policy);
// Of "script-src" and "style-src", those not named in `do_not_modify`.
std::vector<std::string> modifiable_csp_directives(std::span<const std::string> do_not_modify);

struct AssetResponse {
  int status = 200;  // 200, 404 when not even "/index.html" exists, 500 when
                     // no random nonce could be drawn
  std::vector<std::pair<std::string, std::string>> headers;  // only Content-Security-Policy
  std::string body;
  std::string mime_type;  // to be sent as the Content-Type
};

// Receives the debug-level log lines of a request.
using DebugSink = std::function<void(std::string_view)>;

// Serves `request_path` (the path component of the request URL, without query
// or fragment):
//  1. one trailing "/" is removed, the rest percent-decoded (invalid UTF-8
//     becomes U+FFFD), one leading "/" removed; empty becomes "index.html";
//     the key is "/" + the result;
//  2. a missing key falls back to key + ".html", then key + "/index.html",
//     then "/index.html", each after a debug line;
//  3. an ".html" asset gets, when `csp` is given, the policy extended for the
//     directives in `modifiable_directives` ("script-src", "style-src"):
//     nonces replace the placeholders, and each such directive gets its
//     configured sources, then the nonces, then the hashes (the page's own
//     before the global ones); the table holds script hashes only. A
//     directive missing from the policy is not added, as a new directive
//     would take away what default-src allows. Other assets get no policy.
AssetResponse serve(const EmbeddedAssetTable& table, std::string_view request_path, const CspPolicy* csp,
                    std::span<const std::string> modifiable_directives, const DebugSink& log_debug = {});

// The MIME type for a path by its (case-insensitive) extension;
// "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace quorlin::assets
