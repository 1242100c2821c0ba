/*
 * Builds the tray icon from the built-in PNG asset and routes its clicks to the popover.
 * create_tray_icon reads the asset, decodes it to RGBA with decode_tray_icon and asks the tray
 * facility for an icon whose handler is handle_tray_click; that handler turns the icon's rectangle
 * into a point with tray_anchor and passes it to show_tray_popover.
 */
#include "desktop/tray.h"

#include <fmt/format.h>

#include "desktop/service.h"
#include "icons/icon_assets.h"
#include "platform/log.h"
#include "util/png_decoder.h"

namespace quorlin::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kTrayIconKey = "/tray-icon.png";
}  // namespace

Result<platform::RgbaIcon> decode_tray_icon(std::string_view png) {
  png::Decoder decoder(png);
  // read_pixels is called only after read_header succeeds on the same decoder.
  if (auto header = decoder.read_header(); !header) {
    return fail(fmt::format("Failed to read tray icon info: {}", header.error()));
  }
  auto picture = decoder.read_pixels();
  if (!picture) return fail(fmt::format("Failed to decode tray icon: {}", picture.error()));
  platform::RgbaIcon icon;
  icon.width = picture->width;
  icon.height = picture->height;
  icon.rgba = std::move(picture->rgba);
  return icon;
}

TrayAnchor tray_anchor(const platform::TrayRect& rect) {
  // Example: an icon at (1800, 0) sized 40x24 gives the anchor (1820, 28).
  return {rect.x + 0.5 * rect.width, rect.y + rect.height + 4};
}

Result<std::shared_ptr<TrayIcon>> create_tray_icon(const platform::AppHandle& app) {
  auto png = assets::icon_assets().get(std::string(kTrayIconKey));
  // A missing asset is reported with the same prefix as an unreadable header.
  if (!png) return fail(fmt::format("Failed to read tray icon info: the built-in image `{}` is missing", kTrayIconKey));
  auto image = decode_tray_icon(*png);
  if (!image) return fail(image.error());
  auto tray = app.try_state<platform::Tray>();
  if (!tray) return fail("Failed to create tray icon: the tray facility is not available");
  platform::TrayIconSpec spec;
  spec.icon = std::move(image.value());
  spec.tooltip = std::string(kTrayTooltip);
  spec.icon_as_template = true;
  spec.on_event = [app](const platform::TrayIconEvent& event) { handle_tray_click(app, event); };
  auto icon = tray->create(std::move(spec));
  if (!icon) return fail(fmt::format("Failed to create tray icon: {}", icon.error()));
  platform::log::info(kTarget, "System tray icon created successfully");
  return std::make_shared<TrayIcon>(TrayIcon{std::move(icon.value())});
}

void handle_tray_click(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  // Only the button-up of a click passes; the button-down and other event kinds are ignored, so
  // one click toggles the popover once.
  if (event.kind != platform::TrayIconEvent::Kind::Click || event.state != platform::MouseButtonState::Up) return;
  const TrayAnchor at = tray_anchor(event.rect);
  platform::log::info(kTarget, "Tray click - positioning popover at ({}, {})", at.x, at.y);
  if (auto st = show_tray_popover(app, at.x, at.y); !st) {
    platform::log::error(kTarget, "Failed to show tray popover: {}", st.error());
  }
}

}  // namespace quorlin::desktop
