// The notification-area icon: made at start from the built-in 44x44 image;
// a button released over it toggles the quick-tasks popover below the icon.
#pragma once

#include <string_view>

#include "platform/app.h"
#include "platform/tray.h"
#include "util/result.h"

namespace quorlin::desktop {

inline constexpr std::string_view kTrayTooltip = "Quorlin - Quick Tasks";

// Decodes a PNG into the icon's RGBA pixels. Fails with "Failed to read tray
// icon info: {}" when the header cannot be read and "Failed to decode tray
// icon: {}" when the pixels cannot.
Result<platform::RgbaIcon> decode_tray_icon(std::string_view png);

// Where the popover goes for an icon rectangle: below the icon's middle,
// 4 pixels under its lower edge.
struct TrayAnchor {
  double x = 0;
  double y = 0;
};
TrayAnchor tray_anchor(const platform::TrayRect& rect);

// The icon's listener: a release of any button shows or hides the popover.
void handle_tray_click(const platform::AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace quorlin::desktop
