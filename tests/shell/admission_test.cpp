/*
 * Tests the shell's two admission checks. is_trusted_label accepts some window labels exactly and
 * others by a fixed prefix, case-sensitively and without trimming. is_trusted_webview also
 * requires the page's origin to be the application's own. The dev_url origin counts only in a
 * configuration with the development identifier.
 */
#include <gtest/gtest.h>

#include "lib/admission.h"
#include "manifest/app_config.h"
#include "util/url.h"

using namespace quorlin;

TEST(AdmissionTest, TrustedLabelsAreExactOrPrefixedByteForByte) {
  struct Case {
    const char* label;
    bool trusted;
  } cases[] = {
      {"main", true},          {"main-", true},           {"main-3", true},        {"about", true},
      {"settings", true},      {"tray-popover", true},    {"nubbo-companion", true}, {"popup-x", true},
      {"focus-1", true},       {"workspace-42", true},    {"Main", false},         {"mainwindow", false},
      {"focus", false},        {"workspace", false},      {"external-popup-3", false}, {"main ", false},
      {"", false},             {" main", false},
  };
  // Prefixes end in a hyphen: "focus-1" and "workspace-42" pass while bare "focus" and "workspace"
  // do not. "external-popup-3" fails because a prefix must start the label.
  for (const auto& c : cases) EXPECT_EQ(shell::is_trusted_label(c.label), c.trusted) << c.label;
}

TEST(AdmissionTest, PageOriginsOfTheApplicationAndTheDevelopmentServer) {
  auto production = manifest::build_app_configuration();
  auto development = production;
  development.identifier = "com.quorlin.app.dev";
  development.dev_url = url::Url::parse("http://localhost:3005/");
  // A production identifier with a dev_url still refuses the dev server's pages, so the
  // identifier, not the presence of dev_url, decides.
  auto dev_url_in_production = production;
  dev_url_in_production.dev_url = development.dev_url;
  struct Case {
    const char* url;
    bool production;
    bool development;
  } cases[] = {
      {"http://quorlin-app.localhost/", true, true},
      {"https://quorlin-app.localhost:443/x", true, true},
      {"https://quorlin-app.localhost:8443/", false, false},
      {"https://user@quorlin-app.localhost/", false, false},
      {"https://:pw@quorlin-app.localhost/", false, false},
      {"quorlin-app://localhost/index.html", true, true},
      {"quorlin-app://localhost:99/index.html", true, true},
      {"quorlin-app://other/index.html", false, false},
      {"https://QUORLIN-APP.localhost/", true, true},
      {"https://evil.example/", false, false},
      {"http://localhost:3005/page", false, true},
      {"http://localhost:3006/page", false, false},
      {"data:text/html,hi", false, false},
      {"not a url", false, false},
  };
  // The app origin accepts its default port written out (443) but not 8443, and rejects user info.
  // Its host matches regardless of case, and the custom scheme accepts any port on localhost. An
  // untrusted label fails for every URL.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::is_trusted_webview("main", c.url, dev_url_in_production), c.production) << c.url;
    EXPECT_EQ(shell::is_trusted_webview("main", c.url, development), c.development) << c.url;
    EXPECT_FALSE(shell::is_trusted_webview("external-popup-1", c.url, development)) << c.url;
  }
}
