// One StatusNotifierItem (org.kde.StatusNotifierItem) exported over GDBus:
// the tray icon as panels of the StatusNotifier protocol show it. The item
// answers every property of the interface (the icon as pixels, never a theme
// name; empty names and image lists where it has nothing) except `Menu` when
// it has no menu, so that a panel's right click reaches it; it turns
// the panel's Activate, SecondaryActivate and ContextMenu calls into clicks
// at the point the panel gives. Registering it with the watcher is
// sni_watcher.h's part. Main thread only: the object's calls are dispatched
// in the main context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "util/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quorlin::platform::gtk {

// The pixels of a StatusNotifierItem icon: ARGB32 in network byte order
// (A, R, G, B per pixel, rows top first) from RGBA pixels.
std::vector<std::uint8_t> argb32_network_order(const RgbaIcon& icon);

class SniItem {
 public:
  struct Description {
    std::string id;        // the application's name for the item
    std::string title;     // Title, and the tooltip's text
    std::optional<std::string> label;  // shown beside the icon (XAyatanaLabel)
    RgbaIcon icon;
    std::optional<std::string> menu_path;  // a com.canonical.dbusmenu object
  };
  // A click the panel asked for, at a point in screen pixels.
  using OnClick = std::function<void(MouseButton button, int x, int y)>;

  // Exports the item at `object_path` on `bus`.
  static Result<std::unique_ptr<SniItem>> export_on(GDBusConnection* bus, std::string object_path,
                                                     Description description, OnClick on_click);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  const std::string& object_path() const { return path_; }
  // Changes the label beside the icon and tells the panel.
  void set_label(const std::optional<std::string>& label);

 private:
  struct Dispatch;
  SniItem(GDBusConnection* bus, std::string path, Description description, OnClick on_click);

  GDBusConnection* bus_;
  std::string path_;
  Description description_;
  OnClick on_click_;
  unsigned registration_ = 0;
  Dispatch* dispatch_ = nullptr;  // owned by the registration
};

}  // namespace quorlin::platform::gtk
