/*
 * Tests the application configuration from build_app_configuration and make_app_configuration:
 * identity and build values, the single main window, the two content security policies, and the
 * settings passed to the deep-link and updater facilities. The expected policies are written out
 * whole, so any change to a directive, its order or its sources fails the test.
 * make_app_configuration takes updater build settings and an optional identifier, which lets the
 * tests build a release-like configuration and a keyless one without depending on how this binary
 * was built.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/app_config.h"

namespace quorlin::manifest {
namespace {

// Twelve directives in a fixed order; connect-src admits the IPC origins plus any https and wss
// host, but no plain loopback origin.
constexpr const char* kProductionCsp =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval' https://captcha.quorlin.app/recaptcha/ https://captcha-static.quorlin.app/recaptcha/; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; "
    "font-src 'self' data: https:; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost https: wss:; "
    "media-src 'self' blob: https:; "
    "frame-src https:; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self' https:";

// Identical to the production policy except that connect-src also lists plain http and ws loopback
// origins.
constexpr const char* kDevelopmentCsp =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval' https://captcha.quorlin.app/recaptcha/ https://captcha-static.quorlin.app/recaptcha/; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; "
    "font-src 'self' data: https:; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost https: wss: "
    "http://localhost:3005 http://localhost:3000 ws://localhost:3005 http://127.0.0.1:3000; "
    "media-src 'self' blob: https:; "
    "frame-src https:; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self' https:";

// A well-formed (but throwaway) key for exercising the updater settings.
const std::string kTestPubkey(152, 'A');

// The identifier defaults to the production value and can be overridden; is_production_identifier
// needs the whole string to match, so a shorter prefix fails.
TEST(AppConfiguration, IdentifierIsABuildSetting) {
  EXPECT_EQ(make_app_configuration({}).identifier, "com.quorlin.app");
  const AppConfiguration dev = make_app_configuration({}, "com.quorlin.app.dev");
  EXPECT_EQ(dev.identifier, "com.quorlin.app.dev");
  EXPECT_FALSE(is_production_identifier(dev.identifier));
  EXPECT_TRUE(is_production_identifier("com.quorlin.app"));
  EXPECT_FALSE(is_production_identifier("com.quorlin.ap"));
  // The explicit length keeps a trailing NUL inside the string, so the comparison goes by length
  // and bytes and refuses it, where a C-string comparison would stop at the NUL and accept it.
  EXPECT_FALSE(is_production_identifier(std::string("com.quorlin.app\0", 16)));
}

TEST(AppConfiguration, IdentityAndBuildValues) {
  const AppConfiguration c = build_app_configuration();
  EXPECT_EQ(c.product_name, "Quorlin");
  EXPECT_EQ(c.version, "1.0.33");
  // The identifier is a build setting whose default is the production one.
  EXPECT_EQ(kProductionIdentifier, "com.quorlin.app");
  EXPECT_EQ(kProductionIdentifier.size(), 15u);
  // The built configuration takes whatever identifier was compiled in, which is not necessarily
  // the production default.
  EXPECT_EQ(c.identifier, compiled_identifier());
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_FALSE(c.schema);
  EXPECT_TRUE(c.with_global_api);
  ASSERT_TRUE(c.dev_url);
  EXPECT_EQ(c.dev_url->href(), "http://localhost:3005/");
  EXPECT_EQ(c.frontend_dist, "../../web/dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_FALSE(c.security.isolation);
  EXPECT_TRUE(c.security.extra_headers.empty());
}

TEST(AppConfiguration, MainWindowIsTheOnlyEntry) {
  const AppConfiguration c = build_app_configuration();
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.find_window("main");
  ASSERT_EQ(w, &c.windows.front());
  // Lookup is exact and case-sensitive; labels such as "main-1", which the access record admits by
  // pattern, have no entry here.
  EXPECT_EQ(c.find_window("Main"), nullptr);
  EXPECT_EQ(c.find_window("main-1"), nullptr);

  EXPECT_FALSE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Quorlin");
  EXPECT_EQ(w->width, 1400);
  EXPECT_EQ(w->height, 900);
  EXPECT_EQ(w->minWidth, 1024);
  EXPECT_EQ(w->minHeight, 768);
  EXPECT_FALSE(w->maxWidth);
  EXPECT_FALSE(w->maxHeight);
  EXPECT_FALSE(w->x);
  EXPECT_FALSE(w->y);
  EXPECT_TRUE(w->center);
  // The main window starts hidden and transparent, with every background channel at zero.
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->transparent);
  EXPECT_EQ(w->backgroundColor, (Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(w->useHttpsScheme);
  EXPECT_EQ(w->devtools, false);
  EXPECT_TRUE(w->hiddenTitle);
  EXPECT_EQ(w->titleBarStyle, TitleBarStyle::kOverlay);
  EXPECT_EQ(w->trafficLightPosition, (LogicalPosition{20, 24}));

  // The flags are grouped by expected value so that one loop asserts each group.
  const bool on[] = {w->resizable, w->maximizable, w->minimizable, w->closable, w->decorations, w->shadow,
                     w->focus, w->focusable, w->dragDropEnabled, w->browserAcceleratorKeys,
                     w->generalAutofillEnabled, w->allowLinkPreview};
  for (bool v : on) EXPECT_TRUE(v);
  const bool off[] = {w->fullscreen, w->maximized, w->alwaysOnTop, w->alwaysOnBottom, w->skipTaskbar,
                      w->visibleOnAllWorkspaces, w->contentProtected, w->incognito,
                      w->zoomHotkeysEnabled, w->browserExtensionsEnabled, w->javascriptDisabled,
                      w->acceptFirstMouse};
  for (bool v : off) EXPECT_FALSE(v);
  EXPECT_FALSE(w->theme);
  EXPECT_FALSE(w->userAgent || w->proxyUrl || w->dataDirectory || w->additionalBrowserArgs || w->parent ||
               w->windowClassname);
}

TEST(AppConfiguration, ContentSecurityPolicies) {
  const AppConfiguration c = build_app_configuration();
  EXPECT_EQ(c.security.csp.text(), kProductionCsp);
  EXPECT_EQ(c.security.dev_csp.text(), kDevelopmentCsp);

  const char* order[] = {"default-src", "script-src", "style-src",  "img-src",  "font-src",  "connect-src",
                         "media-src",   "frame-src",  "worker-src", "object-src", "base-uri", "form-action"};
  for (const ContentSecurityPolicy* csp : {&c.security.csp, &c.security.dev_csp}) {
    // Both policies must list exactly the twelve directive names, in this order.
    ASSERT_EQ(csp->directives.size(), std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(csp->directives[i].name, order[i]);
  }
  // The development policy differs only in connect-src.
  for (std::size_t i = 0; i < c.security.csp.directives.size(); ++i) {
    if (c.security.csp.directives[i].name == "connect-src") continue;
    EXPECT_EQ(c.security.csp.directives[i], c.security.dev_csp.directives[i]);
  }
  // Plain http/ws to the loopback host only under the development policy.
  const auto* connect = c.security.csp.find("connect-src");
  ASSERT_NE(connect, nullptr);
  for (const std::string& s : connect->sources) {
    EXPECT_EQ(s.find("localhost:"), std::string::npos) << s;
    EXPECT_NE(s.rfind("ws://", 0), 0u) << s;
  }

  // style-src is the only entry on the no-modify list, and may_modify answers from that list.
  EXPECT_EQ(c.security.no_modify_directives, std::vector<std::string>{"style-src"});
  EXPECT_TRUE(c.security.may_modify("script-src"));
  EXPECT_FALSE(c.security.may_modify("style-src"));
}

// With a key and endpoints the build is not local: endpoints and key pass through unchanged, and
// facility_settings holds two entries, deep-link then updater, each as compact JSON text.
TEST(AppConfiguration, FacilitySettings) {
  UpdaterBuildSettings release{kTestPubkey,
                               {"https://updates.quorlin.app/{{target}}/latest.json",
                                "https://updates.quorlin.app/latest.json"}};
  const AppConfiguration c = make_app_configuration(release);
  EXPECT_FALSE(c.is_local_build());
  EXPECT_EQ(c.deep_link.desktop_schemes, std::vector<std::string>{"quorlin"});
  EXPECT_EQ(c.updater.endpoints, release.endpoints);
  EXPECT_EQ(c.updater.pubkey, kTestPubkey);
  EXPECT_EQ(c.updater.windows_install_mode, "passive");

  ASSERT_EQ(c.facility_settings.size(), 2u);
  EXPECT_EQ(c.facility_settings[0].first, "deep-link");
  EXPECT_EQ(c.facility_settings[0].second, R"({"desktop":{"schemes":["quorlin"]}})");
  EXPECT_EQ(c.facility_settings[1].first, "updater");
  EXPECT_EQ(c.facility_settings[1].second,
            R"({"endpoints":["https://updates.quorlin.app/{{target}}/latest.json",)"
            R"("https://updates.quorlin.app/latest.json"],"pubkey":")" +
                kTestPubkey + R"(","windows":{"installMode":"passive"}})");
}

TEST(AppConfiguration, NoKeyMeansLocalBuild) {
  // Endpoints without a key to verify downloads are dropped.
  const AppConfiguration keyless = make_app_configuration({"", {"https://updates.quorlin.app/latest.json"}});
  // An empty key on its own marks a local build; the updater settings still carry an endpoints
  // member, just empty.
  EXPECT_TRUE(keyless.is_local_build());
  EXPECT_EQ(keyless.facility_settings[1].second,
            R"({"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}})");

  // This binary: either a local build, or a 152-character key with exactly
  // two endpoints, the one with the target placeholder first.
  const AppConfiguration c = build_app_configuration();
  // The expectation branches on how this binary was built, so it holds for both release and local
  // builds.
  if (c.is_local_build()) {
    EXPECT_TRUE(c.updater.endpoints.empty());
  } else {
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    ASSERT_EQ(c.updater.endpoints.size(), 2u);
    EXPECT_NE(c.updater.endpoints[0].find("/{{target}}/latest.json"), std::string::npos);
    EXPECT_TRUE(c.updater.endpoints[1].ends_with("/latest.json"));
    EXPECT_EQ(c.updater.endpoints[1].find("{{target}}"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorlin::manifest
