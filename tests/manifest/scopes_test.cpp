/*
 * Tests the manifest's access scopes: the built-in allow and deny tables, path normalisation, and
 * how FileSystemScope and url_scopes_allow decide a path or link. Most tests feed a table of cases
 * through one loop and stream the input into the failure message, so a failing case names itself.
 * kDirs and the four link constants are shared. The file-system tests build a FileSystemScope from
 * fs_facility_scope() and a set of app folders, then check is_allowed and allow_file against it.
 * Only the link test touches the disk, in a temporary folder it makes and removes itself.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "manifest/access_record.h"
#include "manifest/scopes.h"

namespace quorlin::manifest {
namespace {

// Folders in AppDirs order: data, local data, config, cache and log. Because local data equals
// data, the web view folder under local data also lies inside the data folder, and FileSystemTable
// relies on that.
const AppDirs kDirs{
    "/home/u/.local/share/com.quorlin.app",
    "/home/u/.local/share/com.quorlin.app",  // local data = data, as on Linux
    "/home/u/.config/com.quorlin.app",
    "/home/u/.cache/com.quorlin.app",
    "/home/u/.local/share/com.quorlin.app/logs",
};

const std::string kLink1 =
    "cursor://mcp.quorlin.app/mcp/install?name=quorlin&config="
    "eyJ1cmwiOiJodHRwczovL2FwaS5xdW9ybGluLmFwcC9pbnRlZ3JhdGlvbnMvbWNwL3N0cmVhbSJ9";
const std::string kLink2 =
    "vscode:mcp/install?%7B%22name%22%3A%22quorlin%22%2C%22type%22%3A%22http%22%2C%22url%22%3A%22https%3A%2F%2F"
    "api.quorlin.app%2Fintegrations%2Fmcp%2Fstream%22%7D";
const std::string kLink3 =
    "cursor://mcp.quorlin.app/mcp/install?name=quorlin&config="
    "eyJ1cmwiOiJodHRwczovL2FwaS5xdW9ybGluLmRldi9pbnRlZ3JhdGlvbnMvbWNwL3N0cmVhbSJ9";
const std::string kLink4 =
    "vscode:mcp/install?%7B%22name%22%3A%22quorlin%22%2C%22type%22%3A%22http%22%2C%22url%22%3A%22https%3A%2F%2F"
    "api.quorlin.dev%2Fintegrations%2Fmcp%2Fstream%22%7D";

// Gathers the values of the entries and checks each key on the way. The check does not stop the
// test, so the list comes back whole even when a key differs.
std::vector<std::string> values(const std::vector<ScopeEntry>& entries, const char* key) {
  std::vector<std::string> out;
  for (const ScopeEntry& e : entries) {
    EXPECT_EQ(e.key, key);
    out.push_back(e.value);
  }
  return out;
}

// Vectors are compared in order, so every table must keep its order and its repeats exactly.
TEST(Scopes, BuiltInTables) {
  const AccessScope fs = fs_facility_scope();
  EXPECT_EQ(values(fs.allow, "path"),
            (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
                                      "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                      "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG",
                                      "$APPLOG/**"}));
  // The one deny entry is the web view data under $APPLOCALDATA.
  EXPECT_EQ(values(fs.deny, "path"), std::vector<std::string>{"$APPLOCALDATA/EBWebView/**"});

  const AccessScope opener = opener_facility_scope();
  EXPECT_EQ(values(opener.allow, "url"), (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());

  const AccessScope install = editor_install_scope();
  EXPECT_EQ(values(install.allow, "url"), (std::vector<std::string>{kLink1, kLink2, kLink3, kLink4}));
  EXPECT_TRUE(install.deny.empty());

  // build_access_record is expected to put the install scope at numbered scope 1, and the fs and
  // opener scopes under their facility names.
  const AccessRecord record = build_access_record();
  EXPECT_EQ(values(record.numbered_scopes.at(1).allow, "url"), values(install.allow, "url"));
  EXPECT_EQ(values(record.facility_scopes.at("fs").allow, "path"), values(fs.allow, "path"));
  EXPECT_EQ(values(record.facility_scopes.at("opener").allow, "url"), values(opener.allow, "url"));
}

// The two hosts differ by one letter, so their configs end in two and in one "=" of padding. Each
// "=" shows up as "%3D".
TEST(Scopes, InstallLinkPaddingIsEncoded) {
  // Base64 padding "=" is written "%3D".
  EXPECT_EQ(cursor_install_link("a.quorlin.app"),
            "cursor://mcp.quorlin.app/mcp/install?name=quorlin&config="
            "eyJ1cmwiOiJodHRwczovL2EucXVvcmxpbi5hcHAvaW50ZWdyYXRpb25zL21jcC9zdHJlYW0ifQ%3D%3D");
  EXPECT_EQ(cursor_install_link("ab.quorlin.app"),
            "cursor://mcp.quorlin.app/mcp/install?name=quorlin&config="
            "eyJ1cmwiOiJodHRwczovL2FiLnF1b3JsaW4uYXBwL2ludGVncmF0aW9ucy9tY3Avc3RyZWFtIn0%3D");
  EXPECT_EQ(vscode_install_link("api.quorlin.app"), kLink2);
}

// Cases: "." segments are dropped, ".." removes one segment but never climbs above "/", repeated
// and trailing slashes collapse, and empty or relative input gives nullopt.
TEST(Scopes, NormalisePath) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"//a//b", "/a/b"}, {"/..", "/"}, {"/a/../../b", "/b"},
      {"/", "/"},               {"a/b", std::nullopt}, {"", std::nullopt}, {"./a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_scope_path(c.in), c.out) << c.in;
  // The string_view is given an explicit length of 4, so the embedded NUL reaches the function,
  // which is expected to refuse it.
  EXPECT_EQ(normalize_scope_path(std::string_view("/a\0b", 4)), std::nullopt);
}

TEST(Scopes, FileSystemTable) {
  // kDirs gives every fs pattern an absolute root.
  const FileSystemScope scope(fs_facility_scope(), kDirs);
  const std::string data = "/home/u/.local/share/com.quorlin.app";
  struct Case {
    std::string path;
    bool allowed;
  };
  // Paths are normalised before the deny list is checked, so "x/../EBWebView" and "./EBWebView/"
  // are caught. "EBWebViewX" and data + "2" show that matching goes by whole path segments, not by
  // string prefix.
  const Case cases[] = {
      {data, true},
      {data + "/", true},
      {data + "/a/b/c/d/e.json", true},
      {"/home/u/.config/com.quorlin.app/settings.json", true},
      {"/home/u/.cache/com.quorlin.app/x/y", true},
      {data + "/logs/Quorlin.log", true},
      {data + "/recordings/r1/../r2/meta.json", true},
      // The web view's own data stays out of reach, however it is spelt.
      {webview_data_dir(kDirs).string(), false},
      {data + "/EBWebView/Default/Cookies", false},
      {data + "/x/../EBWebView/Local Storage/leveldb", false},
      {data + "/./EBWebView/", false},
      {data + "/EBWebViewX/file", true},
      // Climbing out with ".." never matches.
      {data + "/../other-app/secret", false},
      {"/home/u/.config/com.quorlin.app/../../.ssh/id_rsa", false},
      {"/home/u/.local/share", false},
      {data + "2/file", false},
      {"/home/u/Documents/report.pdf", false},
      {"com.quorlin.app/file", false},
      {"", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
  // webview_data_dir is the local data folder with "/EBWebView" added.
  EXPECT_EQ(webview_data_dir(kDirs).string(), data + "/EBWebView");
}

// allow_file normalises the path and admits exactly that file. It accepts a file under a denied
// folder, but refuses a relative path and "/".
TEST(Scopes, PickedFilesAdmittedExactly) {
  FileSystemScope scope(fs_facility_scope(), kDirs);
  EXPECT_TRUE(scope.allow_file("/home/u/Documents/sub/../report.pdf"));
  EXPECT_TRUE(scope.allow_file(webview_data_dir(kDirs).string() + "/Cookies"));
  EXPECT_FALSE(scope.allow_file("relative.pdf"));
  EXPECT_FALSE(scope.allow_file("/"));

  // The picked file still matches when written with ".".
  EXPECT_TRUE(scope.is_allowed("/home/u/Documents/report.pdf"));
  EXPECT_TRUE(scope.is_allowed("/home/u/Documents/./report.pdf"));
  EXPECT_FALSE(scope.is_allowed("/home/u/Documents/other.pdf"));
  // Neither its parent folder nor anything below it is admitted, because the admitted path is an
  // exact match.
  EXPECT_FALSE(scope.is_allowed("/home/u/Documents"));
  EXPECT_FALSE(scope.is_allowed("/home/u/Documents/report.pdf/x"));
  EXPECT_FALSE(scope.is_allowed(webview_data_dir(kDirs).string() + "/Cookies"));  // deny still wins
}

// A home folder at /var/home with /home linking to it: the folders and the
// picked files match as written and with their links resolved, the way the
// file-system facility resolves the paths it checks.
TEST(Scopes, FoldersReachedThroughALinkMatchUnderBothSpellings) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and removing the folder first clears anything a
  // crashed earlier run left behind.
  const fs::path base = fs::temp_directory_path() / ("quorlin-scope-link-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "var-home" / "u" / "app");
  // "home" becomes a link to "var-home", so "linked" and "real" name the same folders.
  fs::create_directory_symlink(base / "var-home", base / "home");
  const fs::path linked = base / "home" / "u" / "app", real = base / "var-home" / "u" / "app";
  // The folders are given only in their linked spelling. The cases then check both spellings.
  FileSystemScope scope(fs_facility_scope(), AppDirs{linked / "data", linked / "local", linked / "config",
                                                     linked / "cache", linked / "logs"});
  // A file picked through the link is expected to match under its resolved spelling too.
  EXPECT_TRUE(scope.allow_file((base / "home" / "u" / "picked.pdf").string()));
  struct Case {
    fs::path path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {linked / "data", true},
      {real / "data", true},
      {linked / "data" / "a" / "b.txt", true},
      {real / "data" / "a" / "b.txt", true},
      {real / "logs" / "x.log", true},
      {linked / "local" / "EBWebView" / "Cookies", false},
      {real / "local" / "EBWebView" / "Cookies", false},
      {real / "elsewhere.txt", false},
      {base / "home" / "u" / "picked.pdf", true},
      {base / "var-home" / "u" / "picked.pdf", true},
      {base / "var-home" / "u" / "other.pdf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.is_allowed(c.path.string()), c.allowed) << c.path;
  // The order follows the fs table ($APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG), with
  // every folder resolved through the link.
  std::vector<fs::path> expected = {real / "config", real / "data", real / "local", real / "cache", real / "logs"};
  EXPECT_EQ(scope.resolved_roots(), expected);
  // The EXPECT checks above do not stop the test, so this cleanup runs even after a failed case.
  fs::remove_all(base);
}

// Four threads each add 200 distinct files while also querying a path nobody adds. Each thread
// checks its own file right after adding it.
TEST(Scopes, PickedFilesAreThreadSafe) {
  FileSystemScope scope(fs_facility_scope(), kDirs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&scope, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string path = "/picked/" + std::to_string(t) + "/" + std::to_string(i);
        scope.allow_file(path);
        EXPECT_TRUE(scope.is_allowed(path));
        (void)scope.is_allowed("/picked/other");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The last file added by the last thread is expected to be there after all threads join.
  EXPECT_TRUE(scope.is_allowed("/picked/3/199"));
  EXPECT_FALSE(scope.is_allowed("/picked/other"));
}

// Only "/cfg" should admit anything. The empty data and log folders, the relative local data and
// the "/" cache all admit nothing, which is why "/x" and "/" stay refused.
TEST(Scopes, UnresolvedFoldersAdmitNothing) {
  // A folder the platform left empty or relative must not turn "$VAR/**" into "/**".
  const FileSystemScope scope(fs_facility_scope(), AppDirs{.data = "", .local_data = "relative/dir", .config = "/cfg", .cache = "/", .log = ""});
  EXPECT_TRUE(scope.is_allowed("/cfg/a"));
  for (const char* p : {"/etc/passwd", "/x", "/", "/relative/dir/x"}) EXPECT_FALSE(scope.is_allowed(p)) << p;
}

// "*" matches within one segment, and may match nothing, as "/data/logs/.log" shows. "**" spans
// zero or more segments, so "/data/marker" passes. "$HOME" is not one of the five folders.
TEST(Scopes, PathGlobSegments) {
  AccessScope custom;
  for (const char* p : {"$APPDATA/logs/*.log", "$APPDATA/**/marker", "$APPCACHE/*", "$HOME/**", "/etc/*.conf",
                        "$APPCONFIG/../**"}) {
    custom.allow.push_back({"path", p});
  }
  const FileSystemScope scope(custom, AppDirs{.data = "/data", .local_data = "/data", .config = "/cfg", .cache = "/cache", .log = "/log"});
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/data/logs/a.log", true},  {"/data/logs/.log", true},     {"/data/logs/a.txt", false},
      {"/data/logs/s/a.log", false}, {"/data/marker", true},      {"/data/a/b/marker", true},
      {"/data/a/b/marker2", false}, {"/cache/x", true},            {"/cache", false},
      {"/cache/x/y", false},       {"/home/u/file", false},        {"/etc/app.conf", true},
      {"/etc/x/app.conf", false},  {"/other", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

TEST(Scopes, OpenerTable) {
  const AccessRecord record = build_access_record();
  // Asks which scopes apply when the window "main" at the app's own page calls opener's open_url.
  // The answer is expected to be the opener scope plus the numbered install scope.
  const auto with_install = record.scopes_for(record.check("plugin:opener|open_url", "main",
                                                           "quorlin-app://localhost/index.html"));
  ASSERT_EQ(with_install.size(), 2u);
  // The same check with only the facility scope, which has no install links.
  const std::vector<const AccessScope*> opener_only{record.facility_scope("opener")};

  struct Case {
    std::string link;
    bool allowed;
  };
  // Schemes are matched case-sensitively, a line break spoils a link, and install links must match
  // character for character: any other name, host, cut, suffix or query is refused.
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {kLink1, true},
      {kLink2, true},
      {kLink3, true},
      {kLink4, true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quorlin://auth?code=1", false},
      {"HTTPS://example.com", false},
      {"https://example.com/\nx", false},
      {"", false},
      // Anything near the install links.
      {"cursor://mcp.quorlin.app/mcp/install?name=other&config=" + kLink1.substr(kLink1.find("config=") + 7), false},
      {"cursor://evil.example/mcp/install?name=quorlin&config=" + kLink1.substr(kLink1.find("config=") + 7), false},
      {kLink1.substr(0, kLink1.size() - 1), false},
      {kLink1 + "x", false},
      {kLink1 + "&x=1", false},
      {"cursor://mcp.quorlin.app/mcp/install?name=quorlin&config=", false},
      {"vscode:mcp/install?%7B%22name%22%3A%22quorlin%22%2C%22type%22%3A%22http%22%2C%22url%22%3A%22https%3A%2F%2F"
       "api.evil.example%2Fintegrations%2Fmcp%2Fstream%22%7D",
       false},
      {"vscode:mcp/install?%7B%22name%22%3A%22other%22%2C%22type%22%3A%22http%22%2C%22url%22%3A%22https%3A%2F%2F"
       "api.quorlin.app%2Fintegrations%2Fmcp%2Fstream%22%7D",
       false},
  };
  for (const Case& c : cases) {
    // With the install scope, exactly the cases marked true pass.
    EXPECT_EQ(url_scopes_allow(with_install, c.link), c.allowed) << c.link;
    // Without the numbered scope only the ordinary links pass.
    const bool ordinary = c.allowed && c.link.find("mcp/install") == std::string::npos;
    EXPECT_EQ(url_scopes_allow(opener_only, c.link), ordinary) << c.link;
  }

  // Deny entries win over allow entries.
  AccessScope deny;
  // An added scope with one deny pattern.
  deny.deny.push_back({"url", "https://blocked.example/*"});
  const std::vector<const AccessScope*> with_deny{record.facility_scope("opener"), &deny};
  // The denied host is refused even though the opener scope allows every https link.
  EXPECT_FALSE(url_scopes_allow(with_deny, "https://blocked.example/x"));
  EXPECT_TRUE(url_scopes_allow(with_deny, "https://fine.example/x"));
}

// Exact refusal texts: "forbidden path: ", and the open-url message, which gains " with <program>"
// when a program is given.
TEST(Scopes, RefusalTexts) {
  EXPECT_EQ(forbidden_path_message("/etc/passwd"), "forbidden path: /etc/passwd");
  EXPECT_EQ(open_url_refused_message("ftp://x"), "Not allowed to open url ftp://x");
  EXPECT_EQ(open_url_refused_message("ftp://x", "xdg-open"), "Not allowed to open url ftp://x with xdg-open");
}

}  // namespace
}  // namespace quorlin::manifest
