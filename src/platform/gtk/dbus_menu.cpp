/*
 * Turns the shared menu model into a tree of libdbusmenu items and hands its root to a dbusmenu
 * server at the given object path. add_items walks one level of items, and build_item makes each
 * item, calling add_items again for a submenu's children. Each clickable item gets its own heap
 * Activation holding the shared callback and its id, and the signal connection frees it.
 * References pass up the tree: each parent keeps its children and the server keeps the root, so
 * the class holds only the server's reference.
 */
#include "platform/gtk/dbus_menu.h"

#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <memory>

#include "platform/gtk/gtk_menu.h"

namespace quorlin::platform::gtk {

namespace {

using Activated = std::shared_ptr<const std::function<void(const std::string&)>>;

// One per connected item; the shared_ptr lets every item of the menu call the same std::function,
// which lives as long as any item holding it.
struct Activation {
  Activated activated;
  std::string id;
};

// Checks both the pointer and whether the function has a target, so an empty callback given to the
// constructor makes picks do nothing.
void on_activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->activated && *a->activated) (*a->activated)(a->id);
}

// Destroy notify for g_signal_connect_data: runs when the handler is disconnected or the item is
// finalized.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void add_items(DbusmenuMenuitem* parent, const std::vector<MenuItem>& items, const Activated& activated);

// The item as the panel shows it; none for what this desktop leaves out.
// Predefined items act as they do in the status icon's menu: shown where
// GTK knows the role, reporting nothing.
DbusmenuMenuitem* build_item(const MenuItem& item, const Activated& activated) {
  // Returning nullptr makes add_items skip the item without changing its separator state.
  if (item.kind == MenuItem::Kind::Predefined && !supported_role(item.role)) return nullptr;
  DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
  if (item.kind == MenuItem::Kind::Separator) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return mi;
  }
  dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, mnemonic_text(item.text).c_str());
  dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
  switch (item.kind) {
    case MenuItem::Kind::Submenu:
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      add_items(mi, item.children, activated);
      return mi;
    case MenuItem::Kind::Check:
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                      : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      break;
    case MenuItem::Kind::Predefined:
      // Returns before the signal is connected, so picking a predefined item reports no id.
      return mi;
    default:
      break;
  }
  // Reached by Normal and Check items, the only kinds that fall through the switch.
  g_signal_connect_data(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated),
                        new Activation{activated, item.id}, free_activation, GConnectFlags(0));
  return mi;
}

void add_items(DbusmenuMenuitem* parent, const std::vector<MenuItem>& items, const Activated& activated) {
  // A trailing separator is still kept: [Sep, A, Sep, Sep, B, Sep] becomes A, Sep, B, Sep.
  bool last_separator = true;  // no separator at the start or twice in a row
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator && last_separator) continue;
    DbusmenuMenuitem* child = build_item(item, activated);
    // A skipped item leaves last_separator unchanged, so separators on both sides of an
    // unsupported predefined item still collapse to one.
    if (!child) continue;
    last_separator = item.kind == MenuItem::Kind::Separator;
    dbusmenu_menuitem_child_append(parent, child);
    g_object_unref(child);  // the parent holds it
  }
}

}  // namespace

DbusMenu::DbusMenu(const std::string& object_path, const Menu& menu,
                   std::function<void(const std::string& id)> activated) {
  // Wrapped once so every item's Activation shares one copy rather than copying the function.
  auto shared = std::make_shared<const std::function<void(const std::string&)>>(std::move(activated));
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  add_items(root, menu.items, shared);
  server_ = dbusmenu_server_new(object_path.c_str());
  dbusmenu_server_set_root(server_, root);
  g_object_unref(root);  // the server holds it
}

DbusMenu::~DbusMenu() {
  if (server_) g_object_unref(server_);
}

}  // namespace quorlin::platform::gtk
