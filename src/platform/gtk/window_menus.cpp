#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_view.h"

namespace quorlin::platform {

using gtk::gtk_pixels;

namespace {
// The menu bar is built anew at most once a frame, and never more often
// than its last build took again: a burst of changes that each need a new
// bar leaves the main thread at least half its time for everything else.
constexpr gint64 kMenuFrameMicros = 16000;
}  // namespace

void GtkWindowBackend::install_menu(View &view) {
  const std::optional<Menu> &menu = view.own_menu ? view.own_menu : app_menu_;
  // What the bar shows already costs nothing; a change of texts or states
  // touches only the items that changed.
  if (view.build_source == 0 && menu.has_value() == view.installed_menu.has_value()) {
    if (!menu) return;
    if (view.bar != nullptr && gtk::same_layout(view.installed_menu->items, menu->items)) {
      gtk::update_menu(view.bar, view.installed_menu->items, menu->items);
      view.installed_menu = menu;
      return;
    }
  }
  if (view.build_source != 0) return;  // the coming build takes the latest menu
  const gint64 now = g_get_monotonic_time();
  if (now >= view.next_build) return build_menu(view);
  struct Build {
    GtkWindowBackend *backend;
    std::string label;
  };
  view.build_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((view.next_build - now + 999) / 1000),
      [](gpointer data) -> gboolean {
        auto *build = static_cast<Build *>(data);
        if (View *v = build->backend->find(build->label)) {
          v->build_source = 0;
          build->backend->build_menu(*v);
        }
        return G_SOURCE_REMOVE;
      },
      new Build{this, view.label}, [](gpointer data) { delete static_cast<Build *>(data); });
}

void GtkWindowBackend::build_menu(View &view) {
  const gint64 started = g_get_monotonic_time();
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
  const std::optional<Menu> &menu = view.own_menu ? view.own_menu : app_menu_;
  view.installed_menu = menu;
  if (!menu) return;
  view.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(view.window), view.accel);
  std::string label = view.label;
  gtk::MenuActions actions;
  actions.activated = [this](const std::string &id) {
    if (host_) host_->on_menu_event(MenuEvent{id});
  };
  actions.predefined = [this, label](const std::string &role) { predefined_action(label, role); };
  // The bar sits in a holder that does not pass its width on: a menu of
  // many or long items is cut at the window's edge instead of widening the
  // window (and the page the window shows, which would be laid out and
  // painted again at that width).
  GtkWidget *holder = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(holder), TRUE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(holder), GTK_SHADOW_NONE);
  view.bar = gtk::build_menu_bar(*menu, view.accel, actions);
  gtk_container_add(GTK_CONTAINER(holder), view.bar);
  view.menu_bar = holder;
  gtk_box_pack_start(GTK_BOX(view.box), view.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(view.menu_bar);
  gtk_widget_set_visible(view.menu_bar, view.menu_bar_visible);
  const gint64 took = g_get_monotonic_time() - started;
  view.next_build = g_get_monotonic_time() + std::max(kMenuFrameMicros, took);
}

void GtkWindowBackend::predefined_action(const std::string &label, const std::string &role) {
  View *view = find(label);
  if (!view) return;
  static const std::pair<const char *, const char *> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto &[name, command] : kEditing) {
    if (role == name) return webkit_web_view_execute_editing_command(view->web, command);
  }
  GtkWindow *window = GTK_WINDOW(view->window);
  if (role == "minimize") {
    gtk_window_iconify(window);
  } else if (role == "maximize") {
    view->maximized ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  } else if (role == "fullscreen") {
    view->fullscreen ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
  } else if (role == "close_window") {
    (void)close(label);
  } else if (role == "quit") {
    // Every window goes; the last one ends the application.
    std::vector<GtkWidget *> widgets;
    for (auto &[_, v] : windows_) widgets.push_back(v->window);
    for (GtkWidget *w : widgets) gtk_widget_destroy(w);
  }
}

Status GtkWindowBackend::set_menu(const std::string &label, std::optional<Menu> menu) {
  auto view = need(label);
  if (!view) return fail(view.error());
  view.value()->own_menu = std::move(menu);
  install_menu(*view.value());
  return Status{};
}

Status GtkWindowBackend::set_app_menu(std::optional<Menu> menu) {
  app_menu_ = std::move(menu);
  for (auto &[_, view] : windows_) {
    if (!view->own_menu) install_menu(*view);
  }
  return Status{};
}

Result<std::optional<Menu>> GtkWindowBackend::menu(const std::string &label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  return view.value()->own_menu ? view.value()->own_menu : app_menu_;
}

Status GtkWindowBackend::popup_menu(const std::string &label, const Menu &menu, LogicalPosition at) {
  auto found = need(label);
  if (!found) return fail(found.error());
  View *view = found.value();
  if (!gtk_widget_get_realized(view->window)) return fail("the window is not shown");
  if (view->popup) gtk_widget_destroy(view->popup);
  gtk::MenuActions actions;
  actions.activated = [this](const std::string &id) {
    if (host_) host_->on_menu_event(MenuEvent{id});
  };
  actions.predefined = [this, label](const std::string &role) { predefined_action(label, role); };
  view->popup = gtk::build_popup_menu(menu, nullptr, actions);
  gtk_menu_attach_to_widget(GTK_MENU(view->popup), view->window, nullptr);
  gtk_widget_show_all(view->popup);
  GdkRectangle rect{gtk_pixels(at.x), gtk_pixels(at.y), 1, 1};
  GtkWidget *anchor = GTK_WIDGET(view->web);
  gtk_menu_popup_at_rect(GTK_MENU(view->popup), gtk_widget_get_window(anchor), &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return Status{};
}

Status GtkWindowBackend::set_menu_bar_visible(const std::string &label, bool visible) {
  auto view = need(label);
  if (!view) return fail(view.error());
  view.value()->menu_bar_visible = visible;
  if (view.value()->menu_bar) gtk_widget_set_visible(view.value()->menu_bar, visible);
  return Status{};
}

}  // namespace quorlin::platform
