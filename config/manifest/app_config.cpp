/*
 * Builds the application's fixed configuration: the one main window, a production and a
 * development content security policy, the deep-link and updater settings, and the lookups used on
 * them. make_app_configuration fills every part from built-in constants plus the update settings
 * and identifier passed in, and build_app_configuration supplies the compiled-in ones. The typed
 * updater and deep-link settings are set first and then serialized, so the JSON handed to the
 * facilities always matches them.
 */
#include "manifest/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "manifest/app_origin.h"
#include "manifest/service_hosts.h"

namespace quorlin::manifest {

// Joins directives with "; " and each source with a single space, e.g. default-src ['self'] and
// object-src ['none'] give "default-src 'self'; object-src 'none'"; a directive without sources
// contributes just its name.
std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const CspDirective& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Exact, case-sensitive name comparison; the first directive with that name wins.
const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  auto it = std::find_if(directives.begin(), directives.end(),
                         [name](const CspDirective& d) { return d.name == name; });
  return it == directives.end() ? nullptr : &*it;
}

// True unless the directive is listed; with the built-in list only style-src is kept exactly as
// configured.
bool SecurityConfig::may_modify(std::string_view directive) const {
  return std::find(no_modify_directives.begin(), no_modify_directives.end(), directive) ==
         no_modify_directives.end();
}

const WindowConfig* AppConfiguration::find_window(std::string_view label) const {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [label](const WindowConfig& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

namespace {

// Only the fields that differ from the WindowConfig defaults are set here; everything else keeps
// the default.
WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.create = false;  // the setup step creates it
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1400;
  w.height = 900;
  w.minWidth = 1024;
  w.minHeight = 768;
  w.center = true;
  w.visible = false;
  w.transparent = true;
  // Fully transparent background, so the page decides what shows behind it.
  w.backgroundColor = Rgba{0, 0, 0, 0};
  w.useHttpsScheme = true;
  w.devtools = false;
  w.hiddenTitle = true;
  w.titleBarStyle = TitleBarStyle::kOverlay;
  w.trafficLightPosition = LogicalPosition{20, 24};
  return w;
}

ContentSecurityPolicy production_csp() {
  const std::string ipc_http = fmt::format("http://{}", kIpcHost);
  const std::string ipc_https = fmt::format("https://{}", kIpcHost);
  return ContentSecurityPolicy{{
      {"default-src", {"'self'"}},
      {"script-src",
       {"'self'", "'wasm-unsafe-eval'", fmt::format("https://{}/recaptcha/", kCaptchaHost),
        fmt::format("https://{}/recaptcha/", kCaptchaStaticHost)}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"font-src", {"'self'", "data:", "https:"}},
      {"connect-src", {"'self'", fmt::format("{}:", kIpcScheme), ipc_http, ipc_https, "https:", "wss:"}},
      {"media-src", {"'self'", "blob:", "https:"}},
      {"frame-src", {"https:"}},
      {"worker-src", {"'self'", "blob:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'", "https:"}},
  }};
}

// Copies the production policy and widens only connect-src with the development page and API
// servers; every other directive stays identical, and if connect-src were missing nothing would be
// added.
ContentSecurityPolicy development_csp() {
  ContentSecurityPolicy csp = production_csp();
  for (CspDirective& d : csp.directives) {
    if (d.name != "connect-src") continue;
    d.sources.push_back(fmt::format("http://{}:{}", kLoopbackHost, kDevServerPort));
    d.sources.push_back(fmt::format("http://{}:{}", kLoopbackHost, kDevApiPort));
    d.sources.push_back(fmt::format("ws://{}:{}", kLoopbackHost, kDevServerPort));
    d.sources.push_back(fmt::format("http://127.0.0.1:{}", kDevApiPort));
  }
  return csp;
}

}  // namespace

// Throws std::runtime_error if the development URL does not parse.
AppConfiguration make_app_configuration(const UpdaterBuildSettings& updater, std::string_view identifier) {
  AppConfiguration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(identifier);

  c.windows.push_back(main_window());

  c.security.csp = production_csp();
  c.security.dev_csp = development_csp();
  c.security.no_modify_directives = {"style-src"};

  const std::string dev_url_text = fmt::format("http://{}:{}/", kLoopbackHost, kDevServerPort);
  c.dev_url = url::Url::parse(dev_url_text);
  if (!c.dev_url) throw std::runtime_error("invalid development URL: " + dev_url_text);

  c.frontend_dist = "../../web/dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  c.deep_link.desktop_schemes = {std::string(kDeepLinkScheme)};
  // Endpoints without a key to verify what they deliver are never used.
  if (!updater.pubkey.empty()) c.updater.endpoints = updater.endpoints;
  // The key is stored even when empty; only the endpoints depend on it.
  c.updater.pubkey = updater.pubkey;
  c.updater.windows_install_mode = "passive";

  using ojson = nlohmann::ordered_json;
  ojson deep_link = {{"desktop", {{"schemes", c.deep_link.desktop_schemes}}}};
  // Built from c.updater after the endpoint check, so without a key the facility receives
  // "endpoints":[].
  ojson updater_json = {{"endpoints", c.updater.endpoints},
                        {"pubkey", c.updater.pubkey},
                        {"windows", {{"installMode", c.updater.windows_install_mode}}}};
  // Order matters: deep-link first, then updater, as the header promises.
  c.facility_settings.emplace_back("deep-link", deep_link.dump());
  c.facility_settings.emplace_back("updater", updater_json.dump());
  return c;
}

AppConfiguration build_app_configuration() {
  return make_app_configuration(compiled_updater_settings(), compiled_identifier());
}

}  // namespace quorlin::manifest
