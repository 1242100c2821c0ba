/*
 * Builds GTK menu bars and popups from the shared menu model and keeps them in step with it.
 * add_items and build_item make one widget per shown item, skipping leading and repeated
 * separators and predefined items whose role is unsupported. each_widget repeats exactly those
 * skips to pair model items with widgets, so update_menu and take_checked need the shell to still
 * hold the widgets add_items made, in order. update_menu writes model changes into the widgets;
 * take_checked reads the user's check states back into the model.
 */
#include "platform/gtk/gtk_menu.h"

#include "util/text.h"

#include <gtk/gtk.h>

#include <memory>
#include <vector>


namespace quorlin::platform::gtk {

namespace {

// "Ctrl + Shift + A" gives ["Ctrl","Shift","A"] and "Ctrl++" gives ["Ctrl","+"], with spaces
// dropped; "Ctrl+" gives ["Ctrl",""], which parse_accelerator rejects.
std::vector<std::string> split_plus(const std::string& text) {
  // "Ctrl++" names the plus key: a "+" right after a separator is the key.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '+' && !parts.back().empty()) {
      parts.emplace_back();
    } else if (c != ' ') {
      parts.back() += c;
    }
  }
  return parts;
}

// ASCII-only; other bytes stay as they are.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Each item gets its own copy of MenuActions; `predefined` chooses which callback gets the id, and
// for predefined items that id is the role.
struct Activation {
  MenuActions actions;
  std::string id;
  bool predefined = false;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->predefined) {
    if (a->actions.predefined) a->actions.predefined(a->id);
  } else if (a->actions.activated) {
    a->actions.activated(a->id);
  }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Freed by free_activation when the handler is disconnected or the widget is finalized.
void connect(GtkWidget* item, const MenuActions& actions, std::string id, bool predefined) {
  auto* a = new Activation{actions, std::move(id), predefined};
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), a, free_activation, GConnectFlags(0));
}

void add_items(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
               const MenuActions& actions);

GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accel, const MenuActions& actions) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      // Separators return early, so they get no sensitivity or accelerator.
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
      widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
      GtkWidget* sub = gtk_menu_new();
      // The submenu shares the accel group, so accelerators of nested items work.
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      add_items(GTK_MENU_SHELL(sub), item.children, accel, actions);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      break;
    }
    case MenuItem::Kind::Check:
      widget = gtk_check_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      connect(widget, actions, item.id, false);
      break;
    case MenuItem::Kind::Predefined:
      // Dropped here; add_items and each_widget both skip such items.
      if (!supported_role(item.role)) return nullptr;
      widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
      connect(widget, actions, item.role, true);
      break;
    case MenuItem::Kind::Normal:
      widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
      connect(widget, actions, item.id, false);
      break;
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  // Submenus get no accelerator, and an accelerator string that parse_accelerator rejects is left
  // out without notice.
  if (accel && item.accelerator && item.kind != MenuItem::Kind::Submenu) {
    if (auto a = parse_accelerator(*item.accelerator)) {
      gtk_widget_add_accelerator(widget, "activate", accel, a->key, GdkModifierType(a->modifiers), GTK_ACCEL_VISIBLE);
    }
  }
  return widget;
}

void add_items(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
               const MenuActions& actions) {
  // Starting true drops separators at the start; a trailing one is kept.
  bool last_separator = true;  // no separator at the start or twice in a row
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator && last_separator) continue;
    GtkWidget* widget = build_item(item, accel, actions);
    if (!widget) continue;
    last_separator = item.kind == MenuItem::Kind::Separator;
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

// Compares kind, id, role, accelerator and children recursively, but not text, enabled or checked,
// which update_menu can change in place.
bool same_layout(const std::vector<MenuItem>& shown, const std::vector<MenuItem>& now) {
  if (shown.size() != now.size()) return false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const MenuItem& a = shown[i];
    const MenuItem& b = now[i];
    if (a.kind != b.kind || a.id != b.id || a.role != b.role || a.accelerator != b.accelerator ||
        !same_layout(a.children, b.children)) {
      return false;
    }
  }
  return true;
}

namespace {

// Calls f(widget, i) for each item i of `items` that add_items gave a
// widget in `shell`, with that widget.
template <class F>
void each_widget(GtkWidget* shell, const std::vector<MenuItem>& items, F f) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* at = children;
  // Must mirror add_items's skips exactly, including leaving last_separator unchanged for an
  // unsupported predefined item; otherwise items would pair with the wrong widgets.
  bool last_separator = true;
  // Stops when either the items or the widgets run out.
  for (std::size_t i = 0; i < items.size() && at != nullptr; ++i) {
    const MenuItem& item = items[i];
    if (item.kind == MenuItem::Kind::Separator && last_separator) continue;
    if (item.kind == MenuItem::Kind::Predefined && !supported_role(item.role)) continue;
    last_separator = item.kind == MenuItem::Kind::Separator;
    GtkWidget* widget = GTK_WIDGET(at->data);
    at = at->next;
    f(widget, i);
  }
  // Frees only the list; the widgets stay owned by the shell.
  g_list_free(children);
}

}  // namespace

std::size_t update_menu(GtkWidget* shell, const std::vector<MenuItem>& shown, const std::vector<MenuItem>& now) {
  std::size_t changed = 0;
  // Positions come from `now` and index `shown`, so both must have the same layout.
  each_widget(shell, now, [&](GtkWidget* widget, std::size_t i) {
    const MenuItem& was = shown[i];
    const MenuItem& item = now[i];
    if (item.kind == MenuItem::Kind::Separator) return;
    if (was.text != item.text) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), mnemonic_text(item.text).c_str());
      ++changed;
    }
    if (was.enabled != item.enabled) {
      gtk_widget_set_sensitive(widget, item.enabled);
      ++changed;
    }
    // Only handlers whose function is on_activate are blocked, and only while the state is set.
    if (item.kind == MenuItem::Kind::Check && was.checked != item.checked) {
      // Setting the state activates the item in GTK: not a choice of the user.
      g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      reinterpret_cast<gpointer>(&on_activate), nullptr);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                        reinterpret_cast<gpointer>(&on_activate), nullptr);
      ++changed;
    }
    // Recurses with the submenu's own children, adding its count.
    if (item.kind == MenuItem::Kind::Submenu) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
        changed += update_menu(sub, was.children, item.children);
      }
    }
  });
  return changed;
}

// Copies check states the user toggled back into `shown` and counts how many differed, going into
// submenus the same way.
std::size_t take_checked(GtkWidget* shell, std::vector<MenuItem>& shown) {
  std::size_t changed = 0;
  each_widget(shell, shown, [&](GtkWidget* widget, std::size_t i) {
    MenuItem& item = shown[i];
    if (item.kind == MenuItem::Kind::Check) {
      const bool active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      if (active != item.checked) {
        item.checked = active;
        ++changed;
      }
    } else if (item.kind == MenuItem::Kind::Submenu) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) changed += take_checked(sub, item.children);
    }
  });
  return changed;
}

// "&File" gives "_File", "R&&D" gives "R&D" and "a_b" gives "a__b": "&" marks the mnemonic, and
// underscores are doubled so GTK shows them.
std::string mnemonic_text(const std::string& full) {
  // A label is laid out whole each time its menu is built, on the main
  // thread: it shows its first kMenuLabelChars characters, then an ellipsis.
  const std::string cut = text::truncate_chars(full, kMenuLabelChars);
  // A shorter result means characters were dropped.
  const std::string& text = cut.size() < full.size() ? cut : full;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += "__";
    } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (c == '&') {
      out += '_';
    } else {
      out += c;
    }
  }
  // The ellipsis is added after escaping, so it is never escaped itself.
  if (cut.size() < full.size()) out += "\u2026";
  return out;
}

// "CmdOrCtrl+Shift+Z" gives control and shift with key "z"; any unknown modifier rejects the whole
// string.
std::optional<Accelerator> parse_accelerator(const std::string& text) {
  Accelerator out;
  auto parts = split_plus(text);
  // split_plus always returns at least one part, so an empty string gets past this and is rejected
  // at the empty key.
  if (parts.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
        m == "command") {
      out.modifiers |= GDK_CONTROL_MASK;
    } else if (m == "shift") {
      out.modifiers |= GDK_SHIFT_MASK;
    } else if (m == "alt" || m == "option") {
      out.modifiers |= GDK_MOD1_MASK;
    } else if (m == "super" || m == "meta") {
      out.modifiers |= GDK_SUPER_MASK;
    } else {
      return std::nullopt;
    }
  }
  std::string key = parts.back();
  if (key.empty()) return std::nullopt;
  // Matching is case-sensitive: "esc" is not in the table and goes to gdk_keyval_from_name
  // unchanged.
  static const std::pair<const char*, const char*> kNames[] = {
      {",", "comma"}, {".", "period"}, {"/", "slash"}, {";", "semicolon"}, {"=", "equal"}, {"-", "minus"},
      {"[", "bracketleft"}, {"]", "bracketright"}, {"'", "apostrophe"}, {"`", "grave"}, {"\\", "backslash"},
      {"+", "plus"}, {"Plus", "plus"}, {"Space", "space"}, {"Enter", "Return"}, {"Return", "Return"}, {"Esc", "Escape"},
      {"Escape", "Escape"}, {"Tab", "Tab"}, {"Backspace", "BackSpace"}, {"Delete", "Delete"},
      {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"}, {"Home", "Home"}, {"End", "End"},
      {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}};
  std::string name = key;
  for (const auto& [from, to] : kNames) {
    if (key == from) name = to;
  }
  // A single character is lowered, so "A" names the lowercase key; Shift has to be given as a
  // modifier.
  if (name.size() == 1) name = lower(name);
  guint keyval = gdk_keyval_from_name(name.c_str());
  // Names GDK does not know are rejected.
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return std::nullopt;
  out.key = keyval;
  return out;
}

// The roles this platform can carry out; menus leave out predefined items with any other role.
bool supported_role(const std::string& role) {
  static const char* kRoles[] = {"undo",     "redo",     "cut",          "copy",      "paste", "select_all",
                                 "minimize", "maximize", "close_window", "fullscreen", "quit"};
  for (const char* r : kRoles) {
    if (role == r) return true;
  }
  return false;
}

// The bar itself gets no accel group; its submenus get one in build_item.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel, const MenuActions& actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  add_items(GTK_MENU_SHELL(bar), menu.items, accel, actions);
  return bar;
}

// The popup gets the accel group itself, as submenus do, because it is a menu and not a bar.
GtkWidget* build_popup_menu(const Menu& menu, GtkAccelGroup* accel, const MenuActions& actions) {
  GtkWidget* popup = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(popup), accel);
  add_items(GTK_MENU_SHELL(popup), menu.items, accel, actions);
  return popup;
}

}  // namespace quorlin::platform::gtk
