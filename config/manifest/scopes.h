// Scopes of the file-system and opener facilities: which paths and links the
// web interface may hand them. Deny entries win over allow entries.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::manifest {

// One scope entry: an object with one string member, "path" (a path pattern,
// file-system scopes) or "url" (a link pattern, opener scopes).
struct ScopeEntry {
  std::string key;
  std::string value;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct AccessScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// The application's folders, as the platform resolves them. The path
// patterns name them as $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE and
// $APPLOG. A folder left empty (or relative, or the root) admits nothing.
struct AppDirs {
  std::filesystem::path data;
  std::filesystem::path local_data;
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path log;
};

// Where the web view must keep its own data (storage, cookies, caches): the
// folder that the file-system scope denies ("$APPLOCALDATA/EBWebView").
std::filesystem::path webview_data_dir(const AppDirs& dirs);

// Lexical normalisation used before matching: the path must be absolute and
// free of NUL bytes; "." and ".." segments are resolved, repeated and trailing
// separators dropped ("/a/./b/../c/" -> "/a/c"). nullopt when not acceptable.
std::optional<std::string> normalize_scope_path(std::string_view path);

// The built-in scopes: the file-system facility's, the opener facility's, and
// the numbered scope with the four editor install links.
AccessScope fs_facility_scope();
AccessScope opener_facility_scope();
AccessScope editor_install_scope();

// The links that install the service's MCP server (endpoint
// "https://<api_host>/integrations/mcp/stream") into the two editors.
std::string cursor_install_link(std::string_view api_host);
std::string vscode_install_link(std::string_view api_host);

// The file-system facility's scope resolved against the application's
// folders, plus the single files admitted during this run (attachment
// picker). Thread-safe.
//
// Path patterns: a leading "$VAR" names a folder; after it each
// "/"-separated segment is either "**" (any number of segments, including
// none) or a segment pattern in which `*` stands for any run of characters
// within that segment. A folder reached through symbolic links (a home folder
// at /var/home with /home linking to it) is matched both as written and with
// its links resolved, as the paths checked against it are resolved too; the
// same holds for the single admitted files.
class FileSystemScope {
 public:
  FileSystemScope(AccessScope scope, AppDirs dirs);

  // Deny entries first, then allow entries, then the admitted files; the path
  // is normalised first, and a path that does not normalise is refused.
  bool is_allowed(std::string_view path) const;
  // Admits one file by its exact (normalised) path for the rest of the run.
  // False when the path is not absolute.
  bool allow_file(std::string_view path);

  const AccessScope& scope() const { return scope_; }
  const AppDirs& dirs() const { return dirs_; }
  // The application's folders with their symbolic links resolved (those
  // that name a folder: absolute and not the root itself).
  const std::vector<std::filesystem::path>& resolved_roots() const { return roots_; }

 private:
  struct Pattern {
    bool valid = false;
    std::vector<std::string> segments;  // folder segments (literal), then glob segments
    std::size_t literal_count = 0;
  };
  static Pattern compile(std::string_view pattern, const AppDirs& dirs);
  static bool matches(const Pattern& pattern, const std::vector<std::string_view>& path);

  AccessScope scope_;
  AppDirs dirs_;
  std::vector<std::filesystem::path> roots_;
  std::vector<Pattern> allow_;
  std::vector<Pattern> deny_;
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> files_;
};

// Whether `link` is admitted by the union of `scopes` (url entries): refused
// when any deny entry matches, admitted when an allow entry matches. In a link
// pattern `*` stands for any run of characters. Links with ASCII control
// characters are always refused.
bool url_scopes_allow(std::span<const AccessScope* const> scopes, std::string_view link);

// Refusal texts of the two facilities.
std::string forbidden_path_message(std::string_view path);              // "forbidden path: {}"
std::string open_url_refused_message(std::string_view link, std::string_view with = {});

}  // namespace quorlin::manifest
