// The tray icon: an AppIndicator (StatusNotifierItem) where the desktop runs
// a StatusNotifierWatcher, else a GtkStatusIcon in an XEmbed tray, which also
// reports clicks with the icon's rectangle. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/geometry.h"
#include "platform/menu.h"
#include "util/result.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _AppIndicator AppIndicator;

namespace quorlin::platform::gtk {

struct TrayClick {
  enum class Button { Left, Right, Middle };
  Button button = Button::Left;
  PhysicalPosition position;  // the pointer
  PhysicalPosition icon_position;  // the icon's rectangle
  PhysicalSize icon_size;
};

class TrayIcon {
 public:
  struct Options {
    std::string id;               // the application identifier
    std::string icon_png;         // PNG bytes of the icon
    std::filesystem::path icon_dir;  // where the icon file is written for the indicator
    std::string tooltip;
    std::function<void(const TrayClick&)> on_click;  // GtkStatusIcon only
    std::function<void(const std::string& id)> on_menu;
  };

  // Whether a StatusNotifierWatcher owns its name on the session bus.
  static bool watcher_present();

  static Result<std::unique_ptr<TrayIcon>> create(Options options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  bool is_indicator() const { return indicator_ != nullptr; }
  Status set_menu(std::optional<Menu> menu);
  Status set_tooltip(const std::string& tooltip);
  Status set_title(const std::string& title);
  Status set_visible(bool visible);
  // The icon's rectangle (GtkStatusIcon only).
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> rect() const;
  GtkStatusIcon* status_icon() const { return status_; }

 private:
  TrayIcon() = default;
  Options options_;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace quorlin::platform::gtk
