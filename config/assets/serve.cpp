/*
 * Answers embedded-asset requests. serve turns the request path into a table key and falls back
 * step by step down to "/index.html". It takes the MIME type from the key actually served. For
 * HTML pages it rewrites nonce placeholders in the body and sends an extended copy of the
 * configured policy. parse_csp and csp_to_string convert between policy text and CspPolicy, and
 * modifiable_csp_directives builds the list serve checks before touching a directive.
 */
#include "assets/serve.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>

#include "util/encoding.h"
#include "util/text.h"
#include "util/url.h"

namespace quorlin::assets {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// 128 random bits from the CSPRNG as unpadded base64url (valid in a CSP
// nonce source and in any HTML attribute).
std::optional<std::string> fresh_nonce() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  // Padded Base64 of 16 bytes is 24 characters ending in "==", so the loop below leaves a
  // 22-character nonce.
  std::string out = encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Replaces each occurrence of `placeholder` with its own fresh nonce and
// returns the nonces; nothing when the random generator failed.
std::optional<std::vector<std::string>> replace_placeholders(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    auto nonce = fresh_nonce();
    // Replacements made before the failure stay in the body; serve then drops that body and
    // answers 500.
    if (!nonce) return std::nullopt;
    body.replace(pos, placeholder.size(), *nonce);
    // Resuming after the inserted nonce keeps the text just written from being rescanned; each
    // occurrence gets its own draw.
    pos += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions must stay lower-case, because mime_type_for lower-cases only the request side of the
// comparison. Entries are scanned in order and the first hit wins.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"xml", "application/xml"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

}  // namespace

// Example: "Default-Src 'self';script-src a  b;" gives {default-src, ['self']} and {script-src,
// [a, b]}. Names are lower-cased but sources keep their case, and repeated names stay as separate
// entries. An empty text yields an empty policy.
CspPolicy parse_csp(std::string_view text) {
  CspPolicy policy;
  std::size_t start = 0;
  // Using <= also parses the part after the last ";". When no ";" remains, end becomes the size
  // and start = size + 1 ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    CspDirective directive;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_ascii_space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_ascii_space(part[j])) ++j;
      if (j > i) {
        std::string token(part.substr(i, j - i));
        if (directive.name.empty()) {
          std::transform(token.begin(), token.end(), token.begin(), text::ascii_lower);
          directive.name = std::move(token);
        } else {
          directive.sources.push_back(std::move(token));
        }
      }
      i = j;
    }
    // Parts holding only white space, as between ";;", give no name and are dropped.
    if (!directive.name.empty()) policy.push_back(std::move(directive));
    start = end + 1;
  }
  return policy;
}

// Runs of white space come back as one blank, so parsing "a  b;c" and printing gives "a b; c".
std::string csp_to_string(const CspPolicy& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Output order is script-src, then style-src; matching is exact and case-sensitive, so
// "Script-Src" excludes nothing.
std::vector<std::string> modifiable_csp_directives(std::span<const std::string> do_not_modify) {
  std::vector<std::string> out;
  for (const std::string_view name : {std::string_view("script-src"), std::string_view("style-src")}) {
    if (std::find(do_not_modify.begin(), do_not_modify.end(), name) == do_not_modify.end())
      out.emplace_back(name);
  }
  return out;
}

// Only the last segment is searched for a dot, so "/a.b/c" has no extension and "/x.JS" is
// text/javascript. A trailing dot leaves an empty extension that no entry has, so "/foo." is
// application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& entry : kMimeTypes) {
    if (entry.extension.size() == ext.size() &&
        std::equal(ext.begin(), ext.end(), entry.extension.begin(),
                   [](char a, char b) { return text::ascii_lower(a) == b; }))
      return entry.type;
  }
  return "application/octet-stream";
}

AssetResponse serve(const EmbeddedAssetTable& table, std::string_view request_path, const CspPolicy* csp,
                    std::span<const std::string> modifiable_directives, const DebugSink& log_debug) {
  const auto debug = [&](const std::string& line) {
    if (log_debug) log_debug(line);
  };

  // Trace: "/docs/" drops its slash and its leading slash, becoming key "/docs"; "/" and "" both
  // end as "/index.html". Only one trailing slash goes, so "/a//" becomes key "/a/". A trailing
  // "%2F" survives, since slashes are removed before decoding.
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = url::percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;

  std::string served = key;
  std::optional<std::string> body = table.get(key);
  if (!body) {
    for (const std::string& fallback : {key + ".html", key + "/index.html"}) {
      debug(fmt::format("Asset `{}` not found; fallback to {}", key, fallback));
      body = table.get(fallback);
      if (body) {
        served = fallback;
        break;
      }
    }
  }
  if (!body) {
    debug(fmt::format("Asset `{}` not found; fallback to index.html", key));
    served = "/index.html";
    body = table.get(served);
  }

  AssetResponse response;
  // A 404 happens only when "/index.html" itself is absent.
  if (!body) {
    response.status = 404;
    response.mime_type = "text/plain";
    return response;
  }
  // The type follows the served key, so "/settings" answered from "/settings.html" goes out as
  // text/html and gets the policy below.
  response.mime_type = std::string(mime_type_for(served));

  if (csp != nullptr && served.ends_with(".html")) {
    CspPolicy policy = *csp;
    const std::vector<std::string_view> script_hashes = table.hashes_for_page(served);
    struct Kind {
      std::string_view directive;
      std::string_view placeholder;
      std::span<const std::string_view> hashes;
    };
    const Kind kinds[] = {{"script-src", kScriptNoncePlaceholder, script_hashes},
                          {"style-src", kStyleNoncePlaceholder, {}}};
    for (const Kind& kind : kinds) {
      // A directive not in the list is skipped entirely: its placeholders stay literally in the
      // body and no nonces are drawn.
      if (std::find(modifiable_directives.begin(), modifiable_directives.end(), kind.directive) ==
          modifiable_directives.end())
        continue;
      auto nonces = replace_placeholders(*body, kind.placeholder);
      if (!nonces) {
        response.status = 500;
        response.mime_type = "text/plain";
        return response;
      }
      if (nonces->empty() && kind.hashes.empty()) continue;
      const auto it = std::find_if(policy.begin(), policy.end(),
                                   [&](const CspDirective& d) { return d.name == kind.directive; });
      if (it == policy.end()) continue;
      // Example: "script-src 'self'" with two placeholders and one hash becomes "script-src 'self'
      // 'nonce-A' 'nonce-B' 'sha256-…'", with nonces in body order.
      for (const auto& nonce : *nonces) it->sources.push_back("'nonce-" + nonce + "'");
      it->sources.insert(it->sources.end(), kind.hashes.begin(), kind.hashes.end());
    }
    response.headers.emplace_back("Content-Security-Policy", csp_to_string(policy));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace quorlin::assets
