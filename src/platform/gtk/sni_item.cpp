#include "platform/gtk/sni_item.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace quorlin::platform::gtk {

namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

// Every property of the interface. Panels read them all (GetAll, or Get one
// by one) and count an error for any that does not answer, so each has a
// value (an empty name, an empty image list) but one: `Menu` of an item
// without a menu. A panel that finds any menu path there, even one that
// serves no menu, loads that menu on a right click instead of calling
// ContextMenu, and the click never reaches the item; so such an item
// answers InvalidArgs for it and GetAll leaves it out.
struct Property {
  const char* name;
  const char* type;
};
constexpr Property kProperties[] = {
    {"Category", "s"},
    {"Id", "s"},
    {"Title", "s"},
    {"Status", "s"},
    {"WindowId", "i"},
    {"IconName", "s"},
    {"IconThemePath", "s"},
    {"IconPixmap", "a(iiay)"},
    {"OverlayIconName", "s"},
    {"OverlayIconPixmap", "a(iiay)"},
    {"AttentionIconName", "s"},
    {"AttentionIconPixmap", "a(iiay)"},
    {"AttentionMovieName", "s"},
    {"ToolTip", "(sa(iiay)ss)"},
    {"ItemIsMenu", "b"},
    {"Menu", "o"},
    {"XAyatanaLabel", "s"},
    {"XAyatanaLabelGuide", "s"},
};

std::string introspection_xml() {
  std::string properties;
  for (const Property& p : kProperties) {
    properties += fmt::format("  <property name=\"{}\" type=\"{}\" access=\"read\"/>\n", p.name, p.type);
  }
  return fmt::format(R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
{}  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
</node>)XML",
                     properties);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* pixmaps(const RgbaIcon& icon) {
  const std::vector<std::uint8_t> argb = argb32_network_order(icon);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

std::vector<std::uint8_t> argb32_network_order(const RgbaIcon& icon) {
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    std::uint8_t* q = &out[i * 4];
    q[0] = p[3];
    q[1] = p[0];
    q[2] = p[1];
    q[3] = p[2];
  }
  return out;
}

// What the registration's callbacks reach. The registration owns it; the
// item clears `item` when it goes, so a call still queued finds nothing.
struct SniItem::Dispatch {
  SniItem* item = nullptr;
  GDBusNodeInfo* node = nullptr;
  ~Dispatch() {
    if (node) g_dbus_node_info_unref(node);
  }

  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    SniItem* item = static_cast<Dispatch*>(data)->item;
    const std::string method = name;
    if (item && method != "Scroll") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      const MouseButton button = method == "Activate"            ? MouseButton::Left
                                 : method == "SecondaryActivate" ? MouseButton::Middle
                                                                 : MouseButton::Right;
      // Answer first: the click may open windows and take its time.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (item->on_click_) item->on_click_(button, x, y);
      return;
    }
    // Scrolling over the icon means nothing to this application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                            gpointer data) {
    SniItem* item = static_cast<Dispatch*>(data)->item;
    if (!item) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
      return nullptr;
    }
    const Description& d = item->description_;
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(d.id.c_str());
    if (property == "Title") return g_variant_new_string(d.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // The icon is its pixels alone: no theme names, no overlay, no attention
    // state.
    if (property == "IconName" || property == "IconThemePath" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (property == "IconPixmap") return pixmaps(d.icon);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), d.title.c_str(), "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") {
      if (d.menu_path) return g_variant_new_object_path(d.menu_path->c_str());
      // GetAll asks with no error to fill and leaves the property out.
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the tray icon has no menu");
      return nullptr;
    }
    if (property == "XAyatanaLabel" || property == "XAyatanaLabelGuide") {
      return g_variant_new_string(d.label.value_or("").c_str());
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void free(gpointer data) { delete static_cast<Dispatch*>(data); }
};

SniItem::SniItem(GDBusConnection* bus, std::string path, Description description, OnClick on_click)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      path_(std::move(path)),
      description_(std::move(description)),
      on_click_(std::move(on_click)) {}

Result<std::unique_ptr<SniItem>> SniItem::export_on(GDBusConnection* bus, std::string object_path,
                                                     Description description, OnClick on_click) {
  if (description.menu_path && !g_variant_is_object_path(description.menu_path->c_str())) {
    return fail(fmt::format("invalid menu object path `{}`", *description.menu_path));
  }
  std::unique_ptr<SniItem> item(new SniItem(bus, std::move(object_path), std::move(description), std::move(on_click)));
  auto* dispatch = new Dispatch;
  dispatch->item = item.get();
  GError* error = nullptr;
  dispatch->node = g_dbus_node_info_new_for_xml(introspection_xml().c_str(), &error);
  if (!dispatch->node) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    delete dispatch;
    return fail(fmt::format("cannot describe the tray item: {}", why));
  }
  static const GDBusInterfaceVTable kVTable = {&Dispatch::method, &Dispatch::property, nullptr, {}};
  item->registration_ = g_dbus_connection_register_object(bus, item->path_.c_str(), dispatch->node->interfaces[0],
                                                          &kVTable, dispatch, &Dispatch::free, &error);
  if (item->registration_ == 0) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    delete dispatch;
    return fail(fmt::format("cannot export the tray item: {}", why));
  }
  item->dispatch_ = dispatch;
  return item;
}

SniItem::~SniItem() {
  if (dispatch_) dispatch_->item = nullptr;
  // The watcher keeps an item registered by path for as long as the
  // process's bus name lives: tell the panels it is passive, so they hide it,
  // before it goes.
  if (registration_) {
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "NewStatus", g_variant_new("(s)", "Passive"),
                                  nullptr);
    g_dbus_connection_unregister_object(bus_, registration_);
  }
  g_object_unref(bus_);
}

void SniItem::set_label(const std::optional<std::string>& label) {
  description_.label = label;
  const std::string text = label.value_or("");
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "XAyatanaNewLabel",
                                g_variant_new("(ss)", text.c_str(), text.c_str()), nullptr);
}

}  // namespace quorlin::platform::gtk
