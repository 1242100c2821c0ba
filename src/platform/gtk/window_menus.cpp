#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_view.h"

namespace quorlin::platform {

using gtk::gtk_pixels;

namespace {
// The windows whose menu changed are brought to it in the menus' turns: as
// many windows in one turn as fit in kMenuSliceMicros (a window whose bar
// is built anew, or whose many labels change, takes a turn of its own), and
// the next turn comes a frame later at the earliest, and never sooner than
// the last one took again. Each window lays its changed labels out when it
// next draws, between the turns, so windows that share a menu lay it out one
// after another, not all in one turn. A burst of changes, to one window's
// menu or to the application's shared by many windows, costs one pass a
// frame over what changed, and the main thread keeps time for everything
// else between the turns.
constexpr gint64 kMenuFrameMicros = 16000;
constexpr gint64 kMenuSliceMicros = 4000;
}  // namespace

void GtkWindowBackend::menu_changed(View& view) {
  view.menu_changed = true;
  if (menu_source_ != 0) return;  // the coming turn takes the latest menu
  const gint64 now = g_get_monotonic_time();
  if (now >= menus_free_at_) return menu_turn();
  menu_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((menus_free_at_ - now + 999) / 1000),
      [](gpointer data) -> gboolean {
        auto* backend = static_cast<GtkWindowBackend*>(data);
        backend->menu_source_ = 0;
        backend->menu_turn();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkWindowBackend::menu_turn() {
  const gint64 started = g_get_monotonic_time();
  // The windows in turn, from the one after the window served last.
  const auto last = std::find(order_.begin(), order_.end(), menu_served_);
  const std::size_t from = last == order_.end() ? 0 : static_cast<std::size_t>(last - order_.begin()) + 1;
  View* waiting = nullptr;
  bool worked = false;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    View* view = find(order_[(from + i) % order_.size()]);
    if (view == nullptr || !view->menu_changed) continue;
    if (g_get_monotonic_time() - started >= kMenuSliceMicros) {
      waiting = view;
      break;
    }
    menu_served_ = view->label;
    worked = apply_menu(*view) || worked;
  }
  // A turn that found every bar as it should be (a window made without a
  // menu) leaves the next one free to come at once.
  const gint64 now = g_get_monotonic_time();
  if (worked) menus_free_at_ = now + std::max(kMenuFrameMicros, now - started);
  if (waiting != nullptr) menu_changed(*waiting);
}

bool GtkWindowBackend::apply_menu(View& view) {
  view.menu_changed = false;
  const std::shared_ptr<const Menu>& menu = view.own_menu ? view.own_menu : app_menu_;
  if (menu == view.installed_menu) return false;
  // A change of texts or states touches only the items that changed.
  if (menu && view.installed_menu && view.bar != nullptr && gtk::same_layout(view.installed_menu->items, menu->items)) {
    gtk::update_menu(view.bar, view.installed_menu->items, menu->items);
    view.installed_menu = menu;
  } else {
    build_menu(view);
  }
  return true;
}

void GtkWindowBackend::build_menu(View& view) {
  if (view.menu_bar) {
    gtk_widget_destroy(view.menu_bar);
    view.menu_bar = nullptr;
    view.bar = nullptr;
  }
  if (view.accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(view.window), view.accel);
    g_object_unref(view.accel);
    view.accel = nullptr;
  }
  view.installed_menu = view.own_menu ? view.own_menu : app_menu_;
  if (!view.installed_menu) return;
  const Menu& menu = *view.installed_menu;
  view.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(view.window), view.accel);
  std::string label = view.label;
  gtk::MenuActions actions;
  actions.activated = [this, label](const std::string& id) {
    take_user_checks(label);
    if (host_) host_->on_menu_event(MenuEvent{id});
  };
  actions.predefined = [this, label](const std::string& role) { predefined_action(label, role); };
  // The bar sits in a holder that does not pass its width on: a menu of
  // many or long items is cut at the window's edge instead of widening the
  // window (and the page the window shows, which would be laid out and
  // painted again at that width).
  GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(holder), TRUE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(holder), GTK_SHADOW_NONE);
  view.bar = gtk::build_menu_bar(menu, view.accel, actions);
  gtk_container_add(GTK_CONTAINER(holder), view.bar);
  view.menu_bar = holder;
  gtk_box_pack_start(GTK_BOX(view.box), view.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(view.menu_bar);
  gtk_widget_set_visible(view.menu_bar, view.menu_bar_visible);
}

// A user's click on a check item toggled its widget: what the bar shows is
// taken into the menu that later changes are compared with, so that the
// page's next change of that item reaches the widget.
void GtkWindowBackend::take_user_checks(const std::string& label) {
  View* view = find(label);
  if (view == nullptr || view->bar == nullptr || !view->installed_menu) return;
  auto shown = std::make_shared<Menu>(*view->installed_menu);
  if (gtk::take_checked(view->bar, shown->items) > 0) view->installed_menu = std::move(shown);
}

void GtkWindowBackend::predefined_action(const std::string& label, const std::string& role) {
  View* view = find(label);
  if (!view) return;
  static const std::pair<const char*, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto& [name, command] : kEditing) {
    if (role == name) return webkit_web_view_execute_editing_command(view->web, command);
  }
  GtkWindow* window = GTK_WINDOW(view->window);
  if (role == "minimize") {
    gtk_window_iconify(window);
  } else if (role == "maximize") {
    view->maximized ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  } else if (role == "fullscreen") {
    view->fullscreen ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
  } else if (role == "close_window") {
    (void)close(label);
  } else if (role == "quit") {
    // Every window closes as the program's end closes it; the last one
    // gone ends the application.
    close_all();
  }
}

Status GtkWindowBackend::set_menu(const std::string& label, std::optional<Menu> menu) {
  auto view = need(label);
  if (!view) return fail(view.error());
  view.value()->own_menu = menu ? std::make_shared<const Menu>(std::move(*menu)) : nullptr;
  menu_changed(*view.value());
  return Status{};
}

Status GtkWindowBackend::set_app_menu(std::optional<Menu> menu) {
  // One model for every window that shows it: nothing is copied per window.
  app_menu_ = menu ? std::make_shared<const Menu>(std::move(*menu)) : nullptr;
  View* first = nullptr;
  for (auto& [_, view] : windows_) {
    if (view->own_menu) continue;
    view->menu_changed = true;
    if (first == nullptr) first = view.get();
  }
  if (first != nullptr) menu_changed(*first);
  return Status{};
}

Result<std::optional<Menu>> GtkWindowBackend::menu(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  const std::shared_ptr<const Menu>& menu = view.value()->own_menu ? view.value()->own_menu : app_menu_;
  return menu ? std::optional<Menu>(*menu) : std::nullopt;
}

Status GtkWindowBackend::popup_menu(const std::string& label, const Menu& menu, LogicalPosition at) {
  auto found = need(label);
  if (!found) return fail(found.error());
  View* view = found.value();
  if (!gtk_widget_get_realized(view->window)) return fail("the window is not shown");
  if (view->popup) gtk_widget_destroy(view->popup);
  gtk::MenuActions actions;
  actions.activated = [this](const std::string& id) {
    if (host_) host_->on_menu_event(MenuEvent{id});
  };
  actions.predefined = [this, label](const std::string& role) { predefined_action(label, role); };
  view->popup = gtk::build_popup_menu(menu, nullptr, actions);
  gtk_menu_attach_to_widget(GTK_MENU(view->popup), view->window, nullptr);
  gtk_widget_show_all(view->popup);
  GdkRectangle rect{gtk_pixels(at.x), gtk_pixels(at.y), 1, 1};
  GtkWidget* anchor = GTK_WIDGET(view->web);
  gtk_menu_popup_at_rect(GTK_MENU(view->popup), gtk_widget_get_window(anchor), &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return Status{};
}

Status GtkWindowBackend::set_menu_bar_visible(const std::string& label, bool visible) {
  auto view = need(label);
  if (!view) return fail(view.error());
  view.value()->menu_bar_visible = visible;
  if (view.value()->menu_bar) gtk_widget_set_visible(view.value()->menu_bar, visible);
  return Status{};
}

}  // namespace quorlin::platform
