// The built-in configuration of the application: identity, the one
// pre-defined window, the content security policies and the settings of the
// deep-link and updater facilities. Fixed at build time, read-only at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/build_settings.h"
#include "util/url.h"

namespace quorlin::manifest {

inline constexpr std::string_view kProductName = "Quorlin";
inline constexpr std::string_view kVersion = "1.0.33";
// The production identifier. The identifier of a build is a build setting
// (QUORLIN_IDENTIFIER, compiled_identifier()) that defaults to it.
inline constexpr std::string_view kProductionIdentifier = "com.quorlin.app";
inline constexpr std::string_view kIdentifier = kProductionIdentifier;
// Whether `identifier` is the production identifier, byte for byte over its
// whole length. Development tools, the development origin, the
// developer-tools menu item and the development and local upload addresses
// exist only outside it.
inline bool is_production_identifier(std::string_view identifier) { return identifier == kProductionIdentifier; }
inline constexpr std::string_view kDeepLinkScheme = "quorlin";
inline constexpr std::string_view kMainWindowLabel = "main";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

enum class TitleBarStyle : std::uint8_t { kVisible, kTransparent, kOverlay };
enum class Theme : std::uint8_t { kLight, kDark };

// A pre-defined window. Members carry the window entry's key names; their
// defaults are the window defaults, which the built-in `main` entry partly
// overrides.
struct WindowConfig {
  std::string label = "main";
  bool create = true;  // opened by the platform on its own at start
  std::string url = "index.html";  // page of the embedded interface
  std::string title;
  double width = 800, height = 600;  // logical pixels
  std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool transparent = false;
  std::optional<Rgba> backgroundColor;
  bool useHttpsScheme = false;
  std::optional<bool> devtools;
  bool hiddenTitle = false;
  TitleBarStyle titleBarStyle = TitleBarStyle::kVisible;
  std::optional<LogicalPosition> trafficLightPosition;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, alwaysOnTop = false, alwaysOnBottom = false;
  bool skipTaskbar = false, visibleOnAllWorkspaces = false, contentProtected = false;
  bool dragDropEnabled = true, browserAcceleratorKeys = true;
  bool generalAutofillEnabled = true, allowLinkPreview = true;
  bool incognito = false, zoomHotkeysEnabled = false, browserExtensionsEnabled = false;
  bool javascriptDisabled = false, acceptFirstMouse = false;
  std::optional<Theme> theme;  // absent: follow the system
  std::optional<std::string> userAgent, proxyUrl, dataDirectory, additionalBrowserArgs;
  std::optional<std::string> parent, windowClassname;
};

// One directive of a content security policy: its name and its sources.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

// A content security policy as an ordered list of directives.
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;

  // "name source source; name source ..." in list order, no trailing "; ".
  std::string text() const;
  const CspDirective* find(std::string_view name) const;
};

struct SecurityConfig {
  ContentSecurityPolicy csp;      // applied to every served HTML page
  ContentSecurityPolicy dev_csp;  // carried, never applied by this build
  // Directives that the asset server must leave exactly as configured (no
  // hashes or nonces added).
  std::vector<std::string> no_modify_directives;
  // Everything else off or empty.
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;  // local-file asset protocol (scope empty)
  bool isolation = false;               // pages talk to the native side directly
  std::vector<std::pair<std::string, std::string>> extra_headers;

  // Whether the asset server may add hashes and nonces to `directive`.
  bool may_modify(std::string_view directive) const;
};

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order; empty in a local build
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string windows_install_mode;    // "passive"
};

struct AppConfiguration {
  // Identity.
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;

  // Pre-defined windows (exactly one, labelled "main").
  std::vector<WindowConfig> windows;

  SecurityConfig security;
  bool with_global_api = true;  // pages get the global JavaScript interface

  // Development and build.
  std::optional<url::Url> dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;

  // Facility settings, typed, and as the ordered facility-name -> compact JSON
  // text map handed to the facilities ("deep-link", then "updater").
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
  std::vector<std::pair<std::string, std::string>> facility_settings;

  // First window whose label equals `label` byte for byte, or nullptr.
  const WindowConfig* find_window(std::string_view label) const;
  // A build without update endpoints: the updater reports itself unconfigured.
  bool is_local_build() const { return updater.endpoints.empty(); }
};

// The configuration of this build (identifier and update settings from the
// build settings). Throws std::runtime_error if a built-in value fails to
// parse.
AppConfiguration build_app_configuration();
// Same with the given update settings and identifier.
AppConfiguration make_app_configuration(const UpdaterBuildSettings& updater,
                                        std::string_view identifier = kProductionIdentifier);

}  // namespace quorlin::manifest
