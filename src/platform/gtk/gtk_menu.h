// Menus from the shared model (platform/menu.h) as GTK widgets: a menu bar
// for a window, or a pop-up menu, with accelerators in an accelerator group.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/menu.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace quorlin::platform::gtk {

// What activating an item does: items of the application report their id;
// predefined items carry out their system action (role).
struct MenuActions {
  std::function<void(const std::string& id)> activated;
  std::function<void(const std::string& role)> predefined;
};

// A parsed accelerator ("CmdOrCtrl+Shift+R"): key value and GDK modifier mask.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;
};
// Reads an accelerator text; none when it names an unknown key or modifier.
std::optional<Accelerator> parse_accelerator(const std::string& text);

// A menu item's label shows at most this many characters of its text.
inline constexpr std::size_t kMenuLabelChars = 100;
// Item texts mark a mnemonic with "&" ("&&" is a literal "&"); GTK and the
// D-Bus menus mark it with "_" ("__" is a literal "_").
std::string mnemonic_text(const std::string& text);

// Whether GTK carries out a predefined item with this role on Linux (the
// others, such as "hide" or "show_all", belong to other systems and are left
// out of the menu).
bool supported_role(const std::string& role);

// Whether `now` can be shown by the widgets built for `shown` with only
// their texts, enabled and checked states changed (the same items of the
// same kinds, ids, roles and accelerators, in the same places).
bool same_layout(const std::vector<MenuItem>& shown, const std::vector<MenuItem>& now);
// Brings the widgets of `shell` (a menu bar or menu built from `shown`,
// with same_layout(shown, now)) to `now`, touching only the items that
// changed; activation handlers do not run for a check state set here.
// Answers how many items changed.
std::size_t update_menu(GtkWidget* shell, const std::vector<MenuItem>& shown, const std::vector<MenuItem>& now);
// Brings the check states of `shown` to what the widgets of `shell` (built
// from `shown`) show: a user's click toggles a check item's widget itself.
// Answers how many items changed.
std::size_t take_checked(GtkWidget* shell, std::vector<MenuItem>& shown);

// Builds a GtkMenuBar holding `menu`; accelerators go into `accel`.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel, const MenuActions& actions);
// Builds a GtkMenu (for a pop-up) holding the items of `menu`.
GtkWidget* build_popup_menu(const Menu& menu, GtkAccelGroup* accel, const MenuActions& actions);

}  // namespace quorlin::platform::gtk
