#include "platform/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/gtk/gtk_menu.h"

// GtkStatusIcon is deprecated in GTK 3 but remains the only XEmbed tray icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quorlin::platform {

class GtkTray::Icon final : public TrayIcon {
 public:
  Icon(std::string id, TrayIconSpec spec, std::function<void(const std::string&)> on_menu)
      : id_(std::move(id)), spec_(std::move(spec)), on_menu_(std::move(on_menu)) {}
  ~Icon() override {
    if (status_) {
      g_signal_handlers_disconnect_by_data(status_, this);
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
  const std::string& id() const override { return id_; }

  Status set_title(const std::optional<std::string>& title) override {
    // Only an indicator shows a text beside the icon.
    if (indicator_) app_indicator_set_label(indicator_, title ? title->c_str() : "", title ? title->c_str() : "");
    return Status{};
  }

  void build_menu() {
    gtk::MenuActions actions;
    auto on_menu = on_menu_;
    actions.activated = [on_menu](const std::string& id) {
      if (on_menu) on_menu(id);
    };
    menu_ = spec_.menu ? gtk::build_popup_menu(*spec_.menu, nullptr, actions) : gtk_menu_new();
    g_object_ref_sink(menu_);
    gtk_widget_show_all(menu_);
  }

  void start_indicator(const std::string& app_id, const std::filesystem::path& png) {
    const std::string name = png.stem().string();
    indicator_ = app_indicator_new(fmt::format("{}-{}", app_id, id_).c_str(), name.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, png.parent_path().c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), spec_.tooltip.value_or("").c_str());
    if (spec_.tooltip) app_indicator_set_title(indicator_, spec_.tooltip->c_str());
    if (spec_.title) app_indicator_set_label(indicator_, spec_.title->c_str(), spec_.title->c_str());
    build_menu();  // an indicator shows only with a menu
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void start_status_icon(GdkPixbuf* pixbuf) {
    status_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (spec_.tooltip) gtk_status_icon_set_tooltip_text(status_, spec_.tooltip->c_str());
    if (spec_.title) gtk_status_icon_set_title(status_, spec_.title->c_str());
    if (spec_.menu) build_menu();
    g_signal_connect(status_, "button-press-event", G_CALLBACK(&Icon::on_button), this);
    g_signal_connect(status_, "button-release-event", G_CALLBACK(&Icon::on_button), this);
    g_signal_connect(status_, "popup-menu", G_CALLBACK(&Icon::on_popup), this);
    gtk_status_icon_set_visible(status_, TRUE);
  }

 private:
  static gboolean on_button(GtkStatusIcon* status, GdkEventButton* event, gpointer data) {
    auto* icon = static_cast<Icon*>(data);
    if (!icon->spec_.on_event) return FALSE;
    TrayIconEvent e;
    e.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    e.id = icon->id_;
    e.button = event->button == 3 ? MouseButton::Right : event->button == 2 ? MouseButton::Middle : MouseButton::Left;
    e.state = event->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
    // Positions in physical pixels.
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    int scale = 1;
    if (gtk_status_icon_get_geometry(status, &screen, &area, nullptr) && screen) {
      if (GdkWindow* root = gdk_screen_get_root_window(screen)) scale = gdk_window_get_scale_factor(root);
    }
    e.x = event->x_root * scale;
    e.y = event->y_root * scale;
    e.rect = {static_cast<double>(area.x) * scale, static_cast<double>(area.y) * scale,
              static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale};
    icon->spec_.on_event(e);
    return FALSE;
  }

  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* icon = static_cast<Icon*>(data);
    if (icon->menu_) gtk_menu_popup_at_pointer(GTK_MENU(icon->menu_), nullptr);
  }

  std::string id_;
  TrayIconSpec spec_;
  std::function<void(const std::string&)> on_menu_;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

GtkTray::GtkTray(std::filesystem::path icon_dir, std::string app_id, std::function<void(const std::string&)> on_menu)
    : icon_dir_(std::move(icon_dir)), app_id_(std::move(app_id)), on_menu_(std::move(on_menu)) {}

bool GtkTray::watcher_present() {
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

Result<std::shared_ptr<TrayIcon>> GtkTray::create(TrayIconSpec spec) {
  const std::uint64_t expected = std::uint64_t{spec.icon.width} * spec.icon.height * 4;
  if (spec.icon.width == 0 || spec.icon.height == 0 || spec.icon.rgba.size() != expected) {
    return fail(fmt::format("invalid icon: {} bytes of RGBA for {}x{} pixels", spec.icon.rgba.size(),
                            spec.icon.width, spec.icon.height));
  }
  GBytes* pixels = g_bytes_new(spec.icon.rgba.data(), spec.icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon.width),
                                                static_cast<int>(spec.icon.height), static_cast<int>(spec.icon.width * 4));
  g_bytes_unref(pixels);
  auto icon = std::make_shared<Icon>(fmt::format("{}", next_id_++), std::move(spec), on_menu_);
  if (watcher_present()) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir_, ec);
    const auto png = icon_dir_ / fmt::format("{}-tray-{}.png", app_id_, icon->id());
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr)) {
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      g_object_unref(pixbuf);
      return fail(fmt::format("cannot write the tray icon: {}", why));
    }
    icon->start_indicator(app_id_, png);
  } else {
    icon->start_status_icon(pixbuf);
  }
  g_object_unref(pixbuf);
  return std::shared_ptr<TrayIcon>(icon);
}

}  // namespace quorlin::platform

G_GNUC_END_IGNORE_DEPRECATIONS
