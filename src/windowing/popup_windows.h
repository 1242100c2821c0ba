// Internal popups ("popup-{}", a page of the application's own interface) and
// external popups ("external-popup-{}", an outside http(s) page). Both number
// themselves from POPUP_WINDOW_COUNTER; neither is ever reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::windowing {

extern std::atomic<std::uint32_t> POPUP_WINDOW_COUNTER;

// Opens `path` (an internal app path) in a new popup window with no owner,
// titled `title` ("Quorlin" when none) and sized by its path. Used by the
// command open_internal_window and the Help Center and feedback menu actions.
Status create_internal_popup_window(const platform::AppHandle& app, std::string_view path,
                                    const std::optional<std::string>& title);

// The title of an external popup: the host alone, or "<title> — <host>" when
// the trimmed title is neither empty nor the host itself.
std::string external_popup_title(std::string_view host, const std::optional<std::string>& title);

// The navigation rule of an external popup: http and https only.
bool external_navigation_allowed(const std::string& target);

}  // namespace quorlin::windowing
