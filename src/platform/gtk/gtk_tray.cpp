/*
 * Turns a tray icon spec into a visible icon: create checks the RGBA bytes, wraps them in a pixbuf
 * and builds an Icon, whose start exports a StatusNotifierItem (with a D-Bus menu when the spec
 * has one) on the session bus. While that export failed or no watcher owns its name, the icon
 * shows as a GtkStatusIcon with a GTK pop-up menu instead. An SniWatcher then switches between the
 * two: a successful registration removes the status icon, and its other callback brings it back
 * when none is shown. Clicks from either form reach spec.on_event as TrayIconEvents; chosen menu
 * items reach on_menu by id.
 */
#include "platform/gtk/gtk_tray.h"

#include <gtk/gtk.h>

#include <memory>

#include <fmt/format.h>

#include "platform/gtk/dbus_menu.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/sni_item.h"
#include "platform/gtk/sni_watcher.h"
#include "platform/log.h"

// GtkStatusIcon is deprecated in GTK 3 but remains the only XEmbed tray icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quorlin::platform {

namespace {
constexpr std::string_view kTarget = "gtk";
}  // namespace

class GtkTray::Icon final : public TrayIcon {
 public:
  // The Icon keeps its own reference to the pixbuf, dropped in the destructor; create releases the
  // caller's reference right after construction.
  Icon(std::string id, TrayIconSpec spec, std::function<void(const std::string&)> on_menu, GdkPixbuf* pixbuf)
      : id_(std::move(id)),
        spec_(std::move(spec)),
        on_menu_(std::move(on_menu)),
        pixbuf_(GDK_PIXBUF(g_object_ref(pixbuf))) {}
  // The watcher goes first so that none of its callbacks can start a status icon again while the
  // rest is torn down.
  ~Icon() override {
    watcher_.reset();  // no more switching
    stop_status_icon();
    item_.reset();
    dbus_menu_.reset();
    if (bus_) g_object_unref(bus_);
    g_object_unref(pixbuf_);
  }
  const std::string& id() const override { return id_; }

  Status set_title(const std::optional<std::string>& title) override {
    spec_.title = title;
    if (item_) item_->set_label(title);
    if (status_) gtk_status_icon_set_title(status_, title.value_or("").c_str());
    return Status{};
  }

  // Shows the icon: as an item of the session's watcher where one runs
  // (and from then on follows it), else in an XEmbed tray.
  void start(const std::string& app_id) {
    bus_ = gtk::SniWatcher::session_bus();
    if (bus_) start_item(app_id);
    // With an exported item but no watcher yet, both forms exist until a watcher accepts the item.
    if (!item_ || !gtk::SniWatcher::present(bus_)) start_status_icon();
    if (!item_) return;
    // The first call tells the present state; a watcher is registered with
    // there, and again whenever a new one takes the name.
    watcher_ = std::make_unique<gtk::SniWatcher>(
        bus_,
        [this] {
          // The XEmbed icon goes only once the watcher has taken the item,
          // so a watcher that refuses it leaves the icon where it was.
          gtk::SniWatcher::register_item(bus_, item_->object_path(), [this, alive = std::weak_ptr<int>(alive_)](bool ok) {
            // The weak pointer tells whether the Icon still exists, since `this` would dangle for
            // a reply that arrives after destruction.
            if (ok && alive.lock()) stop_status_icon();
          });
        },
        [this] {
          // Guards against a second status icon when one is already shown.
          if (!status_) start_status_icon();
        });
  }

 private:
  void start_item(const std::string& app_id) {
    // The numeric id keeps each icon's object path distinct: icon "1" gets "/StatusNotifierItem/1"
    // and its menu "/StatusNotifierItem/1/Menu".
    const std::string path = fmt::format("/StatusNotifierItem/{}", id_);
    gtk::SniItem::Description d;
    d.id = app_id;
    d.title = spec_.tooltip.value_or(app_id);
    d.label = spec_.title;
    d.icon = spec_.icon;
    if (spec_.menu) {
      d.menu_path = path + "/Menu";
      auto on_menu = on_menu_;
      dbus_menu_ = std::make_unique<gtk::DbusMenu>(*d.menu_path, *spec_.menu, [on_menu](const std::string& id) {
        if (on_menu) on_menu(id);
      });
    }
    auto item = gtk::SniItem::export_on(bus_, path, std::move(d), [this](MouseButton button, int x, int y) {
      on_panel_click(button, x, y);
    });
    // The menu made for the failed item is dropped; with item_ still null, start shows the status
    // icon instead.
    if (!item) {
      log::warn(kTarget, "the tray icon falls back to the XEmbed tray: {}", item.error());
      dbus_menu_.reset();
      return;
    }
    item_ = std::move(item.value());
  }

  // A panel's click: released at once, at the panel's point.
  void on_panel_click(MouseButton button, int x, int y) {
    if (!spec_.on_event) return;
    TrayIconEvent e;
    e.kind = TrayIconEvent::Kind::Click;
    e.id = id_;
    e.button = button;
    e.state = MouseButtonState::Up;
    e.x = x;
    e.y = y;
    // A square of kClickRectSize centred on the click: a click at (100, 50) gives the rectangle
    // (88, 38, 24, 24).
    e.rect = {x - kClickRectSize / 2, y - kClickRectSize / 2, kClickRectSize, kClickRectSize};
    spec_.on_event(e);
  }

  void start_status_icon() {
    status_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
    if (spec_.tooltip) gtk_status_icon_set_tooltip_text(status_, spec_.tooltip->c_str());
    if (spec_.title) gtk_status_icon_set_title(status_, spec_.title->c_str());
    if (spec_.menu && !menu_) {
      gtk::MenuActions actions;
      auto on_menu = on_menu_;
      actions.activated = [on_menu](const std::string& id) {
        if (on_menu) on_menu(id);
      };
      menu_ = gtk::build_popup_menu(*spec_.menu, nullptr, actions);
      // Sinking the floating reference makes the Icon own the menu, which stop_status_icon
      // destroys and unrefs.
      g_object_ref_sink(menu_);
      gtk_widget_show_all(menu_);
    }
    // Handlers carry `this` as data, which is how stop_status_icon disconnects them all at once.
    g_signal_connect(status_, "button-press-event", G_CALLBACK(&Icon::on_button), this);
    g_signal_connect(status_, "button-release-event", G_CALLBACK(&Icon::on_button), this);
    g_signal_connect(status_, "popup-menu", G_CALLBACK(&Icon::on_popup), this);
    gtk_status_icon_set_visible(status_, TRUE);
  }

  void stop_status_icon() {
    if (status_) {
      g_signal_handlers_disconnect_by_data(status_, this);
      gtk_status_icon_set_visible(status_, FALSE);
      g_object_unref(status_);
      status_ = nullptr;
    }
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
  }

  static gboolean on_button(GtkStatusIcon* status, GdkEventButton* event, gpointer data) {
    auto* icon = static_cast<Icon*>(data);
    if (!icon->spec_.on_event) return FALSE;
    TrayIconEvent e;
    // GTK delivers an ordinary press for each click before the double-press event, so a double
    // click also reports Click presses first; triple presses are dropped.
    e.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    e.id = icon->id_;
    // Button 3 is right, 2 is middle, and any other number is reported as left.
    e.button = event->button == 3 ? MouseButton::Right : event->button == 2 ? MouseButton::Middle : MouseButton::Left;
    e.state = event->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
    // Positions in physical pixels.
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    int scale = 1;
    // When the geometry is unknown, the scale stays 1 and the rectangle stays zero; with scale 2,
    // an x_root of 10.5 becomes 21.
    if (gtk_status_icon_get_geometry(status, &screen, &area, nullptr) && screen) {
      if (GdkWindow* root = gdk_screen_get_root_window(screen)) scale = gdk_window_get_scale_factor(root);
    }
    e.x = event->x_root * scale;
    e.y = event->y_root * scale;
    e.rect = {static_cast<double>(area.x) * scale, static_cast<double>(area.y) * scale,
              static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale};
    icon->spec_.on_event(e);
    // FALSE lets other handlers of the event run as well.
    return FALSE;
  }

  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* icon = static_cast<Icon*>(data);
    if (icon->menu_) gtk_menu_popup_at_pointer(GTK_MENU(icon->menu_), nullptr);
  }

  std::string id_;
  TrayIconSpec spec_;
  std::function<void(const std::string&)> on_menu_;
  GdkPixbuf* pixbuf_;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<gtk::DbusMenu> dbus_menu_;
  std::unique_ptr<gtk::SniItem> item_;
  std::unique_ptr<gtk::SniWatcher> watcher_;
  GtkStatusIcon* status_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Answers of the watcher that arrive after the icon is gone find it expired.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

GtkTray::GtkTray(std::string app_id, std::function<void(const std::string&)> on_menu)
    : app_id_(std::move(app_id)), on_menu_(std::move(on_menu)) {}

bool GtkTray::watcher_present() {
  GDBusConnection* bus = gtk::SniWatcher::session_bus();
  if (!bus) return false;
  const bool present = gtk::SniWatcher::present(bus);
  g_object_unref(bus);
  return present;
}

Result<std::shared_ptr<TrayIcon>> GtkTray::create(TrayIconSpec spec) {
  // The size is computed in 64 bits so that width × height × 4 cannot wrap; a 16×16 icon needs
  // exactly 1024 bytes.
  const std::uint64_t expected = std::uint64_t{spec.icon.width} * spec.icon.height * 4;
  if (spec.icon.width == 0 || spec.icon.height == 0 || spec.icon.rgba.size() != expected) {
    return fail(fmt::format("invalid icon: {} bytes of RGBA for {}x{} pixels", spec.icon.rgba.size(),
                            spec.icon.width, spec.icon.height));
  }
  GBytes* pixels = g_bytes_new(spec.icon.rgba.data(), spec.icon.rgba.size());
  // Tightly packed 8-bit RGBA with alpha: each row is width × 4 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon.width),
                                                static_cast<int>(spec.icon.height), static_cast<int>(spec.icon.width * 4));
  g_bytes_unref(pixels);
  // next_id_ gives each icon of this tray its own id, which its object path uses.
  auto icon = std::make_shared<Icon>(fmt::format("{}", next_id_++), std::move(spec), on_menu_, pixbuf);
  g_object_unref(pixbuf);
  icon->start(app_id_);
  return std::shared_ptr<TrayIcon>(icon);
}

}  // namespace quorlin::platform

G_GNUC_END_IGNORE_DEPRECATIONS
