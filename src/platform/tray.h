// The notification-area icon: an image made from RGBA pixels, a tooltip and a
// title, and a listener that receives every pointer event on the icon with
// its button, the button's state and the icon's rectangle. Operations run on
// the main thread; the listener is called there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "util/result.h"

namespace quorlin::platform {

struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, top row first
};

// The icon's rectangle (and the pointer position) in the unit the system
// reports them in: physical screen pixels.
struct TrayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;  // the icon's identifier
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
  double x = 0;  // pointer position, physical
  double y = 0;
  TrayRect rect;
};

struct TrayIconSpec {
  RgbaIcon icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  // The monochrome-template attribute (where the system has one).
  bool icon_as_template = false;
  std::optional<Menu> menu;
  // Called on the main thread for every pointer event on the icon.
  std::function<void(const TrayIconEvent&)> on_event;
};

// One icon; it stays in the notification area as long as the handle lives.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Sets the title, or removes it (none).
  virtual Status set_title(const std::optional<std::string>& title) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The system assigns the identifier.
  virtual Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) = 0;
};

}  // namespace quorlin::platform
