/*
 * Tests serve(), which maps a request path to an asset of the table, percent-decoding the path and
 * falling back from "x" to "x.html", then to "x/index.html", then to "index.html". For HTML pages,
 * and only when a policy is given, serve replaces nonce placeholders with fresh nonces and extends
 * each modifiable directive with those nonces, followed for script-src by the page's and the
 * global script hashes. serve_logged records the debug lines, while csp_header and
 * nonce_attributes read the response back. The CSP parser and printer, the list of modifiable
 * directives and MIME lookup are tested alongside.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "assets/serve.h"
#include "fixture_table.h"

namespace quorlin::assets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::fixture_site;
using testing::fixture_table;
using testing::memory_table;
using testing::OwnedTable;

const char* const kPolicyText =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval' https://captcha.example/recaptcha/ https://static.captcha.example/recaptcha/; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost https: wss:; "
    "object-src 'none'";

// Passed to serve as the directives it may extend. Script-only leaves style placeholders and
// style-src untouched.
const std::vector<std::string> kScriptOnly = {"script-src"};
const std::vector<std::string> kBoth = {"script-src", "style-src"};

std::string read_fixture(const std::string& relative) {
  std::ifstream in(fixture_site() / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Served {
  AssetResponse response;
  std::vector<std::string> debug;
};

Served serve_logged(const EmbeddedAssetTable& table, std::string_view path, const CspPolicy* csp = nullptr,
                    const std::vector<std::string>& modifiable = kScriptOnly) {
  Served s;
  // Each debug line is appended in the order serve reports it, so the fallback steps can be
  // compared as a list.
  s.response = serve(table, path, csp, modifiable, [&](std::string_view line) { s.debug.emplace_back(line); });
  return s;
}

// Returns the first Content-Security-Policy value, or "" when the response has none.
std::string csp_header(const AssetResponse& r) {
  for (const auto& [name, value] : r.headers)
    if (name == "Content-Security-Policy") return value;
  return {};
}

// The values of every nonce="…" attribute of a page, in order.
std::vector<std::string> nonce_attributes(const std::string& body) {
  static constexpr std::string_view kAttribute = "nonce=\"";
  std::vector<std::string> out;
  for (std::size_t pos = 0; (pos = body.find(kAttribute, pos)) != std::string::npos;) {
    pos += kAttribute.size();
    const std::size_t end = body.find('"', pos);
    out.push_back(body.substr(pos, end - pos));
    // The next search starts at the closing quote, so each attribute is read once.
    pos = end;
  }
  return out;
}

TEST(ServeAsset, PathNormalisationAndFallbacks) {
  const OwnedTable t = fixture_table();
  const std::string index = read_fixture("index.html");
  struct Case {
    std::string request;
    std::string served_file;
    std::vector<std::string> debug;
  };
  // The three debug lines an unknown path produces as it falls back step by step to the index
  // page.
  const auto route = [](const std::string& key) {
    return std::vector<std::string>{
        "Asset `" + key + "` not found; fallback to " + key + ".html",
        "Asset `" + key + "` not found; fallback to " + key + "/index.html",
        "Asset `" + key + "` not found; fallback to index.html",
    };
  };
  // "" and "/" serve the index with no fallback lines. A trailing slash is dropped before lookup,
  // so "/tray-tasks/" logs as "/tray-tasks". Escapes are decoded before lookup, so "%2F" becomes
  // "/". "/about" stops at the first fallback and "/docs" at the second.
  const std::vector<Case> cases = {
      {"/", "index.html", {}},
      {"", "index.html", {}},
      {"/index.html", "index.html", {}},
      {"index.html", "index.html", {}},
      {"/tray-tasks", "index.html", route("/tray-tasks")},
      {"/tray-tasks/", "index.html", route("/tray-tasks")},
      {"/desktop-settings/general", "index.html", route("/desktop-settings/general")},
      {"/about", "about.html", {"Asset `/about` not found; fallback to /about.html"}},
      {"/docs", "docs/index.html",
       {"Asset `/docs` not found; fallback to /docs.html", "Asset `/docs` not found; fallback to /docs/index.html"}},
      {"/docs/", "docs/index.html",
       {"Asset `/docs` not found; fallback to /docs.html", "Asset `/docs` not found; fallback to /docs/index.html"}},
      {"/a%20b.txt", "a b.txt", {}},
      {"/%61ssets%2Fapp.js", "assets/app.js", {}},
      {"/.well-known/security.txt", ".well-known/security.txt", {}},
      {"/assets/app.js/", "assets/app.js", {}},
      {"/sw.js", "sw.js", {}},
      // Decoding: valid UTF-8 passes, each invalid sequence becomes U+FFFD,
      // malformed escapes stay as they are.
      {"/caf%C3%A9", "index.html", route("/caf\xC3\xA9")},
      {"/%FF%C3", "index.html", route("/\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"/%E0%80%AF", "index.html", route("/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"/%F0%9F%98x", "index.html", route("/\xEF\xBF\xBDx")},
      {"/%ED%A0%80", "index.html", route("/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"/%zz%4", "index.html", route("/%zz%4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Served s = serve_logged(t.table, c.request);
    // Every case answers 200, including those served through a fallback.
    EXPECT_EQ(s.response.status, 200);
    EXPECT_EQ(s.response.body, read_fixture(c.served_file));
    EXPECT_EQ(s.debug, c.debug);
  }
}

TEST(ServeAsset, MissingIndexFailsTheRequest) {
  // Without "/index.html" the last fallback finds nothing, so the request answers 404 with an
  // empty body after logging the final step.
  const OwnedTable t = memory_table({{"/app.js", "x"}});
  const Served s = serve_logged(t.table, "/tray-tasks");
  EXPECT_EQ(s.response.status, 404);
  EXPECT_THAT(s.response.body, IsEmpty());
  EXPECT_EQ(s.debug.back(), "Asset `/tray-tasks` not found; fallback to index.html");
}

TEST(ServeAsset, OnlyHtmlPagesGetAPolicy) {
  const OwnedTable t = fixture_table();
  const CspPolicy policy = parse_csp(kPolicyText);
  // Assets that are not HTML get no headers even when a policy is configured.
  for (const char* path : {"/sw.js", "/version.json", "/assets/style.css", "/assets/app.js.map"}) {
    SCOPED_TRACE(path);
    const AssetResponse r = serve(t.table, path, &policy, kScriptOnly);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headers.empty());
  }
  const AssetResponse sw = serve(t.table, "/sw.js", &policy, kScriptOnly);
  EXPECT_EQ(sw.body, read_fixture("sw.js"));
  EXPECT_EQ(sw.mime_type, "text/javascript");

  // Without a configured policy pages go out unchanged.
  const AssetResponse page = serve(t.table, "/", nullptr, kScriptOnly);
  EXPECT_TRUE(page.headers.empty());
  EXPECT_EQ(page.body, read_fixture("index.html"));
  EXPECT_EQ(page.mime_type, "text/html");
}

TEST(ServeAsset, PolicyOfTheIndexPage) {
  const OwnedTable t = fixture_table();
  const CspPolicy policy = parse_csp(kPolicyText);
  // "/tray-tasks" falls back to the index page, so it gets that page's nonces and hashes.
  const AssetResponse r = serve(t.table, "/tray-tasks", &policy, kScriptOnly);
  ASSERT_EQ(r.status, 200);

  // The one script nonce placeholder got a nonce; the style one stays, since
  // style-src may not be modified.
  const auto nonces = nonce_attributes(r.body);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_THAT(nonces[0], ::testing::MatchesRegex("[A-Za-z0-9_-]{22}"));
  EXPECT_EQ(nonces[1], kStyleNoncePlaceholder);
  EXPECT_THAT(r.body, Not(HasSubstr(kScriptNoncePlaceholder)));

  // The order within script-src is the configured sources, then the nonce, then the page hashes,
  // then the global hashes.
  std::string expected_script_src =
      "script-src 'self' 'wasm-unsafe-eval' https://captcha.example/recaptcha/ "
      "https://static.captcha.example/recaptcha/ 'nonce-" + nonces[0] + "'";
  for (const auto h : t.table.page_script_hashes("/index.html")) expected_script_src += " " + std::string(h);
  for (const auto h : t.table.global_script_hashes()) expected_script_src += " " + std::string(h);
  EXPECT_EQ(csp_header(r),
            "default-src 'self'; " + expected_script_src +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
                "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost https: wss:; "
                "object-src 'none'");
  // Four page hashes before the three global ones.
  EXPECT_EQ(t.table.hashes_for_page("/index.html").size(), 7u);
  EXPECT_LT(expected_script_src.find("'sha256-IsDQ"), expected_script_src.find("'sha256-N2xk"));
}

TEST(ServeAsset, ModifiableStyleSourcesGetNoncesButNoHashes) {
  const OwnedTable t = fixture_table();
  const CspPolicy policy = parse_csp(kPolicyText);
  // With style-src also modifiable, the style placeholder gets its own nonce, different from the
  // script one. style-src receives only that nonce and no hashes.
  const AssetResponse r = serve(t.table, "/", &policy, kBoth);
  const auto nonces = nonce_attributes(r.body);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  const CspPolicy sent = parse_csp(csp_header(r));
  ASSERT_EQ(sent.size(), policy.size());
  EXPECT_EQ(sent[2].name, "style-src");
  EXPECT_THAT(sent[2].sources, ElementsAre("'self'", "'unsafe-inline'", "'nonce-" + nonces[1] + "'"));

  // A page with neither placeholders nor script hashes of its own keeps
  // style-src as configured.
  const AssetResponse docs = serve(t.table, "/docs", &policy, kBoth);
  // "/docs" has no placeholders, so its style-src matches the configured one.
  EXPECT_EQ(parse_csp(csp_header(docs))[2], policy[2]);
}

TEST(ServeAsset, EveryPlaceholderGetsAFreshNonceOnEveryRequest) {
  // The placeholder is used on an inline script, a link and an external script, and each
  // occurrence gets its own nonce. Only the inline text "a()" is hashed, and this table holds no
  // .js file, so there are no global hashes.
  const OwnedTable t = memory_table({{"/index.html",
                                      "<script nonce=\"__QUORLIN_SCRIPT_NONCE__\">a()</script>"
                                      "<link rel=\"modulepreload\" nonce=\"__QUORLIN_SCRIPT_NONCE__\">"
                                      "<script nonce=\"__QUORLIN_SCRIPT_NONCE__\" src=\"/x.js\"></script>"}});
  const CspPolicy policy = parse_csp("default-src 'self'; script-src 'self'");
  std::set<std::string> all;
  for (int request = 0; request < 3; ++request) {
    const AssetResponse r = serve(t.table, "/", &policy, kScriptOnly);
    const auto nonces = nonce_attributes(r.body);
    ASSERT_EQ(nonces.size(), 3u);
    std::string expected = "default-src 'self'; script-src 'self'";
    for (const auto& n : nonces) expected += " 'nonce-" + n + "'";
    expected += " " + sha256_hash_source("a()");
    EXPECT_EQ(csp_header(r), expected);
    all.insert(nonces.begin(), nonces.end());
  }
  // Three requests with three placeholders each give nine distinct nonces.
  EXPECT_EQ(all.size(), 9u);
}

TEST(ServeAsset, AbsentDirectiveIsNotAdded) {
  const OwnedTable t = fixture_table();
  // With no script-src in the policy nothing is added to the header, yet the placeholder is still
  // replaced in the body.
  const CspPolicy policy = parse_csp("default-src 'self'; img-src https:");
  const AssetResponse r = serve(t.table, "/", &policy, kScriptOnly);
  EXPECT_EQ(csp_header(r), "default-src 'self'; img-src https:");
  EXPECT_THAT(r.body, Not(HasSubstr(kScriptNoncePlaceholder)));
}

TEST(ServeAsset, PolicyText) {
  // Directive names are lower-cased, tabs and repeated spaces separate sources, empty directives
  // between ";;" are dropped, and a directive without sources is kept.
  const CspPolicy p = parse_csp("  Default-Src 'self' ;; script-src\t'self'  https://a.example;upgrade-insecure-requests ;");
  EXPECT_EQ(p, (CspPolicy{{"default-src", {"'self'"}},
                          {"script-src", {"'self'", "https://a.example"}},
                          {"upgrade-insecure-requests", {}}}));
  EXPECT_EQ(csp_to_string(p), "default-src 'self'; script-src 'self' https://a.example; upgrade-insecure-requests");
  EXPECT_EQ(csp_to_string(parse_csp(kPolicyText)), kPolicyText);

  const std::vector<std::string> keep_style = {"style-src"};
  // The argument names the directives to exclude from the default pair of script-src and
  // style-src.
  EXPECT_THAT(modifiable_csp_directives(keep_style), ElementsAre("script-src"));
  EXPECT_THAT(modifiable_csp_directives({}), ElementsAre("script-src", "style-src"));
}

TEST(ServeAsset, MimeTypes) {
  // Extensions match without regard to case, and the last extension decides, so ".js.map" is JSON.
  // No extension, an unknown one, a dot only in a directory name, or a name that begins with a dot
  // all give octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.CSS", "text/css"},
      {"/version.json", "application/json"},
      {"/a.js.map", "application/json"},
      {"/i.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/i.jpg", "image/jpeg"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/f.woff2", "font/woff2"},
      {"/f.ttf", "font/ttf"},
      {"/s.mp3", "audio/mpeg"},
      {"/robots.txt", "text/plain"},
      {"/README.md", "text/markdown"},
      {"/m.wasm", "application/wasm"},
      {"/d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/x.mcpb", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

}  // namespace
}  // namespace quorlin::assets
