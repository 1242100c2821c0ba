#include "platform/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "platform/gtk/gtk_menu.h"

// GtkStatusIcon is deprecated in GTK 3 but remains the only XEmbed tray icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quorlin::platform::gtk {

namespace {

gboolean on_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  auto* options = static_cast<TrayIcon::Options*>(data);
  if (!options->on_click) return FALSE;
  TrayClick click;
  click.button = event->button == 3   ? TrayClick::Button::Right
                 : event->button == 2 ? TrayClick::Button::Middle
                                      : TrayClick::Button::Left;
  click.position = {static_cast<std::int32_t>(event->x_root), static_cast<std::int32_t>(event->y_root)};
  GdkRectangle area{};
  if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
    click.icon_position = {area.x, area.y};
    click.icon_size = {static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)};
  }
  options->on_click(click);
  return FALSE;
}

GdkPixbuf* pixbuf_of(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* out = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out = GDK_PIXBUF(g_object_ref(p));
  }
  if (loader) g_object_unref(loader);
  return out;
}

}  // namespace

bool TrayIcon::watcher_present() {
  // Without a session bus there is no watcher (and asking would make D-Bus
  // launch a bus of its own that outlives the application).
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if ((!address || !*address) &&
      (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus"))) {
    return false;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(Options options) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->options_ = std::move(options);
  Options& o = tray->options_;
  if (watcher_present()) {
    std::error_code ec;
    std::filesystem::create_directories(o.icon_dir, ec);
    const auto file = o.icon_dir / (o.id + "-tray.png");
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(o.icon_png.data(), static_cast<std::streamsize>(o.icon_png.size()));
    tray->indicator_ = app_indicator_new(o.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(tray->indicator_, o.icon_dir.c_str());
    app_indicator_set_icon_full(tray->indicator_, (o.id + "-tray").c_str(), o.tooltip.c_str());
    app_indicator_set_title(tray->indicator_, o.tooltip.c_str());
    // An indicator shows only with a menu.
    tray->menu_ = gtk_menu_new();
    g_object_ref_sink(tray->menu_);
    app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
  }
  GdkPixbuf* pixbuf = pixbuf_of(o.icon_png);
  if (!pixbuf) return fail("the tray icon image does not decode");
  tray->status_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_status_icon_set_tooltip_text(tray->status_, o.tooltip.c_str());
  gtk_status_icon_set_title(tray->status_, o.tooltip.c_str());
  g_signal_connect(tray->status_, "button-release-event", G_CALLBACK(on_release), &tray->options_);
  gtk_status_icon_set_visible(tray->status_, TRUE);
  return tray;
}

TrayIcon::~TrayIcon() {
  if (status_) {
    g_signal_handlers_disconnect_by_data(status_, &options_);
    gtk_status_icon_set_visible(status_, FALSE);
    g_object_unref(status_);
  }
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

Status TrayIcon::set_menu(std::optional<Menu> menu) {
  MenuActions actions;
  auto* options = &options_;
  actions.activated = [options](const std::string& id) {
    if (options->on_menu) options->on_menu(id);
  };
  GtkWidget* built = menu ? build_popup_menu(*menu, nullptr, actions) : gtk_menu_new();
  g_object_ref_sink(built);
  gtk_widget_show_all(built);
  if (indicator_) app_indicator_set_menu(indicator_, GTK_MENU(built));
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = built;
  return Status{};
}

Status TrayIcon::set_tooltip(const std::string& tooltip) {
  if (status_) gtk_status_icon_set_tooltip_text(status_, tooltip.c_str());
  if (indicator_) app_indicator_set_title(indicator_, tooltip.c_str());
  return Status{};
}

Status TrayIcon::set_title(const std::string& title) {
  // Only the indicator shows a text beside the icon.
  if (indicator_) app_indicator_set_label(indicator_, title.c_str(), title.c_str());
  return Status{};
}

Status TrayIcon::set_visible(bool visible) {
  if (status_) gtk_status_icon_set_visible(status_, visible);
  if (indicator_) {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  return Status{};
}

std::optional<std::pair<PhysicalPosition, PhysicalSize>> TrayIcon::rect() const {
  GdkRectangle area{};
  if (!status_ || !gtk_status_icon_get_geometry(status_, nullptr, &area, nullptr)) return std::nullopt;
  return std::pair{PhysicalPosition{area.x, area.y},
                   PhysicalSize{static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)}};
}

}  // namespace quorlin::platform::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
