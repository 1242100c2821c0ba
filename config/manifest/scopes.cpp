/*
 * Builds the access scopes that framework facilities run with and enforces them: file-system
 * scopes whose patterns may start with a folder variable, URL scopes checked by wildcard, and the
 * editor install links offered as URL scope entries. FileSystemScope compiles every allow and deny
 * entry once in its constructor, against the folders as given and against their symlink-resolved
 * forms. is_allowed normalizes the asked path, lets any deny pattern win, then any allow pattern,
 * and finally checks the single files added by allow_file. allow_file updates that file set under
 * the exclusive lock, and is_allowed reads it under the shared one.
 */
#include "manifest/scopes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "manifest/service_hosts.h"
#include "manifest/wildcard.h"
#include "util/encoding.h"

namespace quorlin::manifest {

namespace {

constexpr std::string_view kWebviewDataFolder = "EBWebView";

// The folders and their pattern variables.
struct FolderVariable {
  std::string_view name;
  std::filesystem::path AppDirs::*folder;
};
// Maps each pattern variable to its AppDirs member; compile and the constructor both walk this
// table.
constexpr std::array<FolderVariable, 5> kFolderVariables{{
    {"$APPCONFIG", &AppDirs::config},
    {"$APPDATA", &AppDirs::data},
    {"$APPLOCALDATA", &AppDirs::local_data},
    {"$APPCACHE", &AppDirs::cache},
    {"$APPLOG", &AppDirs::log},
}};

// Empty segments are dropped, so "//a//b/" gives ["a", "b"] and "/" gives none.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Flags bytes below 0x20 and DEL only; bytes of 0x80 and above pass.
bool has_control_char(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// --- Editor install links -------------------------------------------------

// Percent-encodes every byte except ASCII letters, digits, '.' and '-'.
std::string percent_encode_strict(std::string_view text) {
  // Uppercase hex, e.g. '/' (0x2F) becomes "%2F" and a space "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string mcp_endpoint(std::string_view api_host) {
  return fmt::format("https://{}/integrations/mcp/stream", api_host);
}

enum class Editor { kCursor, kVscode };
struct InstallLink {
  Editor editor;
  std::string_view api_host;
};
// One install link per editor and API host; editor_install_scope turns each into a url allow entry
// in this order.
constexpr std::array<InstallLink, 4> kInstallLinks{{
    {Editor::kCursor, kProductionApiHost},
    {Editor::kVscode, kProductionApiHost},
    {Editor::kCursor, kDevelopmentApiHost},
    {Editor::kVscode, kDevelopmentApiHost},
}};

}  // namespace

// The same folder that fs_facility_scope denies under $APPLOCALDATA.
std::filesystem::path webview_data_dir(const AppDirs& dirs) { return dirs.local_data / kWebviewDataFolder; }

std::string cursor_install_link(std::string_view api_host) {
  const nlohmann::ordered_json config = {{"url", mcp_endpoint(api_host)}};
  // Trailing '=' padding is moved out and re-added as one "%3D" per '=' removed, so a code ending
  // "==" ends "%3D%3D" in the link.
  std::string encoded = encoding::base64_encode(config.dump());
  std::size_t pad = 0;
  while (!encoded.empty() && encoded.back() == '=') {
    encoded.pop_back();
    ++pad;
  }
  for (std::size_t i = 0; i < pad; ++i) encoded += "%3D";
  return fmt::format("cursor://{}/mcp/install?name=quorlin&config={}", kCursorDeepLinkHost, encoded);
}

std::string vscode_install_link(std::string_view api_host) {
  const nlohmann::ordered_json config = {
      {"name", "quorlin"}, {"type", "http"}, {"url", mcp_endpoint(api_host)}};
  // The whole compact JSON is percent-encoded, including braces, quotes, colons and slashes.
  return "vscode:mcp/install?" + percent_encode_strict(config.dump());
}

// Lexical only: needs a leading '/', refuses NUL bytes, folds "." and "..", and drops repeated and
// trailing slashes, e.g. "/a/./b/../c//" gives "/a/c" and "/.." gives "/". Symbolic links are not
// looked at here.
std::optional<std::string> normalize_scope_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  for (std::string_view seg : split_segments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();  // ".." at the root stays at the root
      continue;
    }
    out.push_back(seg);
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (result.empty()) result = "/";
  return result;
}

AccessScope fs_facility_scope() {
  // The five folders themselves, then each folder and everything below it;
  // the web view's own data stays out of reach.
  constexpr std::array<std::string_view, 15> kAllow{
      "$APPCONFIG", "$APPDATA",          "$APPLOCALDATA", "$APPCACHE",          "$APPLOG",
      "$APPCONFIG", "$APPCONFIG/**",     "$APPDATA",      "$APPDATA/**",        "$APPLOCALDATA",
      "$APPLOCALDATA/**", "$APPCACHE",   "$APPCACHE/**",  "$APPLOG",            "$APPLOG/**"};
  AccessScope scope;
  for (std::string_view p : kAllow) scope.allow.push_back({"path", std::string(p)});
  // Deny entries win over allow entries in is_allowed, so the web view data folder stays refused
  // although it lies below $APPLOCALDATA.
  scope.deny.push_back({"path", fmt::format("$APPLOCALDATA/{}/**", kWebviewDataFolder)});
  return scope;
}

AccessScope opener_facility_scope() {
  AccessScope scope;
  // Allow entries only, so any link matching one of these patterns passes.
  for (std::string_view u : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    scope.allow.push_back({"url", std::string(u)});
  }
  return scope;
}

AccessScope editor_install_scope() {
  AccessScope scope;
  for (const InstallLink& link : kInstallLinks) {
    scope.allow.push_back({"url", link.editor == Editor::kCursor ? cursor_install_link(link.api_host)
                                                                 : vscode_install_link(link.api_host)});
  }
  return scope;
}

// --- File-system scope ----------------------------------------------------

FileSystemScope::Pattern FileSystemScope::compile(std::string_view pattern, const AppDirs& dirs) {
  Pattern out;
  std::string_view rest = pattern;
  // The variable ends at the first '/', so "$APPDATAX/f" looks up "$APPDATAX" and matches nothing.
  if (!pattern.empty() && pattern.front() == '$') {
    const std::size_t slash = pattern.find('/');
    const std::string_view var = pattern.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash);
    const FolderVariable* found = nullptr;
    for (const FolderVariable& v : kFolderVariables) {
      if (v.name == var) found = &v;
    }
    if (found == nullptr) return out;  // unknown variable: matches nothing
    // The folder's segments become literal_count leading segments compared byte for byte, so a '*'
    // in a folder name is never a wildcard.
    const auto folder = normalize_scope_path((dirs.*(found->folder)).string());
    if (!folder || *folder == "/") return out;  // unresolved folder: matches nothing
    for (std::string_view seg : split_segments(*folder)) out.segments.emplace_back(seg);
    out.literal_count = out.segments.size();
  } else if (pattern.empty() || pattern.front() != '/') {
    return out;
  }
  for (std::string_view seg : split_segments(rest)) {
    // Returns a fresh invalid Pattern, discarding any folder segments already collected.
    if (seg == "." || seg == "..") return Pattern{};  // such a pattern is refused
    out.segments.emplace_back(seg);
  }
  out.valid = true;
  return out;
}

bool FileSystemScope::matches(const Pattern& pattern, const std::vector<std::string_view>& path) {
  if (!pattern.valid) return false;
  const std::vector<std::string>& pat = pattern.segments;
  // Folder segments compare literally.
  if (path.size() < pattern.literal_count) return false;
  for (std::size_t i = 0; i < pattern.literal_count; ++i) {
    if (pat[i] != path[i]) return false;
  }
  // Glob segments: "**" spans any number of segments, `*` stays within one.
  auto match = [&](auto&& self, std::size_t pi, std::size_t si) -> bool {
    if (pi == pat.size()) return si == path.size();
    if (pat[pi] == "**") {
      // Tries every split point, including zero segments and all remaining ones; the cost grows
      // with the number of "**" segments in a pattern.
      for (std::size_t k = si; k <= path.size(); ++k) {
        if (self(self, pi + 1, k)) return true;
      }
      return false;
    }
    return si < path.size() && wildcard_match(pat[pi], path[si]) && self(self, pi + 1, si + 1);
  };
  return match(match, pattern.literal_count, pattern.literal_count);
}

namespace {

// `path` with the symbolic links of its existing part resolved; the path as
// given when it cannot be resolved (or is no folder name).
std::filesystem::path resolved(const std::filesystem::path& path) {
  // Relative paths are returned unchanged; weakly_canonical resolves links of the part that exists
  // and keeps the rest as written.
  if (!path.is_absolute()) return path;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : real;
}

// Each folder is resolved on its own; one that fails keeps its given form.
AppDirs resolved(const AppDirs& d) {
  return AppDirs{resolved(d.data), resolved(d.local_data), resolved(d.config), resolved(d.cache), resolved(d.log)};
}

}  // namespace

FileSystemScope::FileSystemScope(AccessScope scope, AppDirs dirs) : scope_(std::move(scope)), dirs_(std::move(dirs)) {
  const AppDirs real = resolved(dirs_);
  // Collects each resolvable folder once, skipping duplicates and any folder that normalizes to
  // "/".
  for (const FolderVariable& v : kFolderVariables) {
    auto folder = normalize_scope_path((real.*(v.folder)).string());
    if (folder && *folder != "/" &&
        std::find(roots_.begin(), roots_.end(), std::filesystem::path(*folder)) == roots_.end()) {
      roots_.emplace_back(*folder);
    }
  }
  // Each entry as written, and once more against the resolved folders where
  // that makes a difference.
  auto add = [&](std::vector<Pattern>& to, const ScopeEntry& e) {
    // Entries under another key still take a slot, as patterns that match nothing.
    if (e.key != "path") {
      to.push_back(Pattern{});
      return;
    }
    to.push_back(compile(e.value, dirs_));
    Pattern again = compile(e.value, real);
    // The resolved form is added only when it is valid and differs, so a folder without links
    // yields one pattern per entry.
    if (again.valid && again.segments != to.back().segments) to.push_back(std::move(again));
  };
  for (const ScopeEntry& e : scope_.allow) add(allow_, e);
  // A deny entry that cannot be resolved must not open anything up, but it
  // cannot deny anything either; it is kept as "matches nothing".
  for (const ScopeEntry& e : scope_.deny) add(deny_, e);
}

bool FileSystemScope::is_allowed(std::string_view path) const {
  // A relative path, or one containing NUL, is refused before any pattern is tried.
  const auto normal = normalize_scope_path(path);
  if (!normal) return false;
  const std::vector<std::string_view> segments = split_segments(*normal);
  for (const Pattern& p : deny_) {
    if (matches(p, segments)) return false;
  }
  for (const Pattern& p : allow_) {
    if (matches(p, segments)) return true;
  }
  // Shared lock, so concurrent checks do not block each other, only allow_file does.
  std::shared_lock lock(mutex_);
  return files_.find(*normal) != files_.end();
}

bool FileSystemScope::allow_file(std::string_view path) {
  auto normal = normalize_scope_path(path);
  // The root and relative paths are refused; otherwise it returns true even if the resolved form
  // could not be added.
  if (!normal || *normal == "/") return false;
  auto real = normalize_scope_path(resolved(std::filesystem::path(*normal)).string());
  std::unique_lock lock(mutex_);
  // Stores the link-resolved form as well, so a later check with either spelling finds the file.
  if (real && *real != "/") files_.insert(std::move(*real));
  files_.insert(std::move(*normal));
  return true;
}

// --- Opener scopes --------------------------------------------------------

bool url_scopes_allow(std::span<const AccessScope* const> scopes, std::string_view link) {
  // An empty link or one with control bytes is refused before any pattern is tried.
  if (link.empty() || has_control_char(link)) return false;
  auto any = [link](const std::vector<ScopeEntry>& entries) {
    for (const ScopeEntry& e : entries) {
      if (e.key == "url" && wildcard_match(e.value, link)) return true;
    }
    return false;
  };
  // A deny entry in any scope wins over allow entries in every scope; null scope pointers are
  // skipped.
  for (const AccessScope* s : scopes) {
    if (s != nullptr && any(s->deny)) return false;
  }
  for (const AccessScope* s : scopes) {
    if (s != nullptr && any(s->allow)) return true;
  }
  return false;
}

std::string forbidden_path_message(std::string_view path) { return fmt::format("forbidden path: {}", path); }

// The " with ..." suffix appears only for a non-empty `with`, e.g. ("mailto:a", "") gives "Not
// allowed to open url mailto:a".
std::string open_url_refused_message(std::string_view link, std::string_view with) {
  return fmt::format("Not allowed to open url {}{}", link, with.empty() ? std::string() : fmt::format(" with {}", with));
}

}  // namespace quorlin::manifest
