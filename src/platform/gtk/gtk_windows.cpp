#include "platform/gtk/gtk_windows.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/app.h"
#include "platform/gtk/content_filter.h"
#include "platform/gtk/crash_recovery.h"
#include "platform/gtk/gtk_view.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/window_chrome.h"
#include "platform/log.h"
#include "platform/memory_budget.h"
#include "platform/origin.h"
#include "platform/page/page_scripts.h"
#include "util/encoding.h"
#include "util/url.h"

namespace quorlin::platform {

using gtk::gtk_pixels;

namespace {

constexpr std::string_view kTarget = "gtk";
constexpr const char* kWindowGone = "window not found";

// Loads to the reserved asset host (any scheme, any port, any user name) are
// blocked: that host is the form of other systems and must never reach a
// server listening on this machine's loopback address.
constexpr const char* kAssetHostRules = R"RULES([
  {"trigger": {"url-filter": "^[a-z][a-z0-9+.-]*://[^/]*quorlin-app\\.localhost\\.?[:/?#]"},
   "action": {"type": "block"}},
  {"trigger": {"url-filter": "^[a-z][a-z0-9+.-]*://[^/]*quorlin-app\\.localhost\\.?$"},
   "action": {"type": "block"}}
])RULES";

bool is_asset_host_url(const std::string& text) {
  auto u = url::Url::parse(text);
  if (!u) return false;
  std::string host(u->hostname());
  while (!host.empty() && host.back() == '.') host.pop_back();
  const std::string asset(kAssetHost);
  return host == asset || (host.size() > asset.size() && host.ends_with("." + asset));
}

// GTK's logical pixels times its integer scale, made in 64 bits and held at
// the limits of the physical types.
PhysicalPosition physical(int x, int y, int scale) {
  return {clamp_pixels<std::int32_t>(std::int64_t{x} * scale), clamp_pixels<std::int32_t>(std::int64_t{y} * scale)};
}
PhysicalSize physical_size(int w, int h, int scale) {
  return {clamp_pixels<std::uint32_t>(std::int64_t{std::max(w, 0)} * scale),
          clamp_pixels<std::uint32_t>(std::int64_t{std::max(h, 0)} * scale)};
}

// The window with its frame, in logical pixels: the frame's extents once the
// window is realized, else the position and size GTK asks the window
// manager for.
GdkRectangle outer_frame(GtkWidget* window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && gtk_widget_get_realized(window)) {
    gdk_window_get_frame_extents(gdk, &frame);
    return frame;
  }
  gtk_window_get_position(GTK_WINDOW(window), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(window), &frame.width, &frame.height);
  return frame;
}

// GTK measures in logical (application) pixels with an integer scale factor.
std::pair<int, int> logical_of(const Size& size, int scale) {
  scale = std::max(scale, 1);
  if (auto* l = std::get_if<LogicalSize>(&size)) return {gtk_pixels(l->width), gtk_pixels(l->height)};
  auto p = std::get<PhysicalSize>(size);
  return {gtk_pixels(static_cast<double>(p.width / static_cast<unsigned>(scale))),
          gtk_pixels(static_cast<double>(p.height / static_cast<unsigned>(scale)))};
}
std::pair<int, int> logical_of(const Position& position, int scale) {
  scale = std::max(scale, 1);
  if (auto* l = std::get_if<LogicalPosition>(&position)) return {gtk_pixels(l->x), gtk_pixels(l->y)};
  auto p = std::get<PhysicalPosition>(position);
  return {gtk_pixels(p.x / scale), gtk_pixels(p.y / scale)};
}

Monitor monitor_of(GdkMonitor* m, int index) {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model && *model ? model : fmt::format("monitor-{}", index);
  int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  out.position = physical(g.x, g.y, scale);
  out.size = physical_size(g.width, g.height, scale);
  out.work_position = physical(w.x, w.y, scale);
  out.work_size = physical_size(w.width, w.height, scale);
  out.scale_factor = scale;
  return out;
}

// The theme GTK draws a window in (one for the whole application): dark when
// GTK is told to use its themes' dark variants (GTK_THEME's ":dark", the
// gtk-application-prefer-dark-theme setting) or the theme's name says so
// ("Adwaita-dark", "HighContrastInverse"); light for GTK's own light themes
// (Adwaita, its default, and HighContrast); none for any other theme, whose
// name says nothing of its colours.
std::optional<Theme> drawn_theme(GtkWidget* widget) {
  GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(widget));
  gboolean prefer_dark = FALSE;
  gchar* setting = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &setting, nullptr);
  std::string name = setting != nullptr ? setting : "";
  g_free(setting);
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') {
    name = forced;
    if (auto colon = name.find(':'); colon != std::string::npos) {
      prefer_dark = name.substr(colon + 1) == "dark";
      name.resize(colon);
    }
  }
  for (char& c : name) c = g_ascii_tolower(c);
  if (prefer_dark || name.ends_with("-dark") || name == "highcontrastinverse") return Theme::Dark;
  if (name.empty() || name == "adwaita" || name == "highcontrast") return Theme::Light;
  return std::nullopt;
}

// Whether the window manager keeps `window` above the others, as its
// _NET_WM_STATE says (GTK 3 on X11 keeps no state of its own for it).
bool kept_above(GdkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                        0, 4096, FALSE, &type, &format, &length, &data)) {
    return false;
  }
  const GdkAtom above = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
  const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
  const bool found = std::find(atoms, atoms + length / static_cast<gint>(sizeof(GdkAtom)), above) !=
                     atoms + length / static_cast<gint>(sizeof(GdkAtom));
  g_free(data);
  return found;
}

// Answers a request to the application's own scheme with `bytes` (the
}  // namespace

// ---- one window ----

struct GtkWindowBackend::Signals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    (void)view->backend->close(view->label);
    return TRUE;  // close() destroys the window unless the request was refused
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->backend->window_destroyed(view);
  }

  static gboolean configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->label_taken) return FALSE;
    int scale = gtk_widget_get_scale_factor(widget);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    PhysicalPosition position = physical(x, y, scale);
    PhysicalSize size = physical_size(w, h, scale);
    std::string label = view->label;
    GtkWindowBackend* backend = view->backend;
    bool moved = view->last_position != position;
    bool resized = view->last_size != size;
    view->last_position = position;
    view->last_size = size;
    if (moved) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::Moved;
      e.position = position;
      backend->fire(label, e);
    }
    if (resized && backend->find(label)) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::Resized;
      e.size = size;
      backend->fire(label, e);
    }
    return FALSE;
  }

  static gboolean state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    view->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    view->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if ((event->changed_mask & GDK_WINDOW_STATE_ABOVE) != 0) {
      reported_above(view, (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0);
    }
    return FALSE;
  }

  static void reported_above(View* view, bool above) {
    if (above == view->wm_above) return;
    view->wm_above = above;
    view->keep_above = above;
  }

  // The window manager changed the window's state: "above" is read from it.
  static gboolean property(GtkWidget*, GdkEventProperty* event, gpointer data) {
    if (event->atom != gdk_atom_intern_static_string("_NET_WM_STATE")) return FALSE;
    reported_above(static_cast<View*>(data), event->state == GDK_PROPERTY_NEW_VALUE && kept_above(event->window));
    return FALSE;
  }

  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->focused) {
      view->focused = true;
      WindowEvent e;
      e.kind = WindowEvent::Kind::Focused;
      view->backend->fire(*view, e);
    }
    return FALSE;
  }

  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->focused) {
      view->focused = false;
      WindowEvent e;
      e.kind = WindowEvent::Kind::Unfocused;
      view->backend->fire(*view, e);
    }
    return FALSE;
  }

  static void scale_changed(GObject* object, GParamSpec*, gpointer data) {
    auto* view = static_cast<View*>(data);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
    if (scale == view->last_scale) return;
    view->last_scale = scale;
    WindowEvent e;
    e.kind = WindowEvent::Kind::ScaleFactorChanged;
    e.scale_factor = scale;
    view->backend->fire(*view, e);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* view = static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Pages never open windows of their own: every window is one the
      // application created and tracks.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      log::debug(kTarget, "refused a new window for {} from `{}`",
                 webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), view->label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A closing window unloads its page with an empty one; nothing else
    // loads in it.
    if (view->closing) {
      if (target == "about:blank") webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The message shown in place of a page that kept ending its web process.
    if (view->crashed_page && target == "about:blank") return FALSE;
    // "Try again" on that message starts the count over, as a reload does.
    if (view->crashed_page && target == *view->crashed_page) view->crashes.reset();
    if (is_asset_host_url(target) || (view->spec.navigation_filter && !view->spec.navigation_filter(target))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      if (view->closing && view->unload_began == 0) view->unload_began = g_get_monotonic_time();
      view->pending_key = gtk::new_page_key();
      view->backend->add_page_scripts(*view);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view->web);
      if (uri != nullptr && std::string_view(uri) != "about:blank") view->crashed_page.reset();
      page_gone(view, new_document_id(), view->pending_key);
      if (view->closing) view->backend->page_unloaded(view);
    }
  }

  static gboolean close_now(gpointer data) {
    auto* view = static_cast<View*>(data);
    view->close_source = 0;
    gtk_widget_destroy(view->window);
    return G_SOURCE_REMOVE;
  }
  // The page's own scripts get 1 s after the close, or after the latest
  // call they sent, to unload (30 s after the close at most): then they are
  // stopped (its web process ended). A call it says it encodes gets 1 s for
  // each 4 MiB more (page_door.cpp), and so do the POST bodies still on
  // their way (the page hands them on before it runs its next script):
  // what the page sent is not cut off by the time its scripts get. Until
  // its unload has begun (its empty page's load started: `beforeunload`
  // has run) a page whose web process is slow to get to it (a busy
  // machine, a new window starting beside it) gets kUnloadBeginUs from the
  // close.
  static constexpr gint64 kUnloadUs = 1000 * 1000;
  static constexpr gint64 kUnloadBeginUs = 5 * kUnloadUs;
  static constexpr gint64 kUnloadMostUs = 30 * kUnloadUs;
  static gboolean unload_bound(gpointer data) {
    auto* view = static_cast<View*>(data);
    view->unload_bound = 0;
    if (view->unloaded) return G_SOURCE_REMOVE;
    const gint64 now = g_get_monotonic_time();
    const auto travelling = static_cast<gint64>(CallPost::travelling(*view) / 4);
    const gint64 until = std::min(std::max({view->close_began + (view->unload_began ? 0 : kUnloadBeginUs - kUnloadUs),
                                            view->last_call, view->unload_began}) +
                                      kUnloadUs + travelling,
                                  view->close_began + kUnloadMostUs);
    if (now < until) {
      view->unload_bound = g_timeout_add(static_cast<guint>((until - now + 999) / 1000), &Signals::unload_bound, view);
      return G_SOURCE_REMOVE;
    }
    log::info(kTarget, "the page of `{}` did not unload in time as its window closed; its scripts are stopped",
              view->label);
    webkit_web_view_terminate_web_process(view->web);
    view->backend->page_unloaded(view);
    return G_SOURCE_REMOVE;
  }
  // Leaving a page as its window closes asks nobody: a `beforeunload`
  // confirmation is answered "leave" and no other dialog shows.
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (!static_cast<View*>(data)->closing) return FALSE;
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }

  // The page's web process ended (killed, crashed, or out of memory): its
  // document is gone, nothing can fetch what was parked for it, and answers
  // still coming for it are dropped until a new load commits.
  // Unless the application ended it, the window then loads its page again
  // (gtk::CrashRecovery), or shows a message with a link that does.
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view = static_cast<View*>(data);
    log::warn(kTarget, "the web process of `{}` ended ({})", view->label,
              reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                   : "terminated");
    page_gone(view, 0, {});
    if (view->closing) {
      view->backend->page_unloaded(view);
      return;
    }
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* uri = webkit_web_view_get_uri(view->web);
    const std::string page = view->crashed_page ? *view->crashed_page : uri != nullptr ? uri : "";
    if (page.empty()) return;
    if (view->crashes.reload_after_crash(gtk::CrashRecovery::Clock::now())) {
      log::info(kTarget, "loading the page of `{}` again", view->label);
      view->crashed_page.reset();
      webkit_web_view_load_uri(view->web, page.c_str());
      return;
    }
    log::warn(kTarget, "the page of `{}` keeps ending its web process; showing a message instead", view->label);
    view->crashed_page = page;
    webkit_web_view_load_alternate_html(view->web, gtk::crash_message_html(page).c_str(), "about:blank", nullptr);
  }

  // Tells the application that the page the view showed went, the
  // document `next` (0 for none) shown now under `next_key`; its answers
  // still parked go, the tickets of the documents gone give up their
  // places, and those whose calls are all handed over say so.
  static void page_gone(View* view, std::uint64_t next, std::string next_key) {
    if (view->shown_document != 0) view->ending.emplace_back(view->shown_key, view->shown_document);
    const std::uint64_t went = std::exchange(view->shown_document, next);
    view->shown_key = std::move(next_key);
    view->parked.clear();
    for (auto& [key, calls] : view->calls) {
      if (key != view->shown_key) calls.let_go_tickets();
    }
    WindowEvent e;
    e.kind = WindowEvent::Kind::PageGone;
    e.document = went;
    view->backend->fire(*view, e);
    view->backend->report_ends(*view);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkWindowBackend*>(data)->serve(request);
  }
};

// ---- the backend ----

std::string GtkWindowBackend::app_page_url(const std::string& path) {
  std::string url = gtk::own_origin();
  if (path.empty() || path.front() != '/') url += '/';
  return url + path;
}

GtkWindowBackend::GtkWindowBackend(Options options) : options_(std::move(options)) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.web_data_dir.c_str(), "base-cache-directory", options_.web_cache_dir.c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Signals::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  load_content_filter();
  if (!options_.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options_.window_icon_png.data()),
                                          options_.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icon_ = GDK_PIXBUF(g_object_ref(pixbuf));
    }
    if (loader) g_object_unref(loader);
  }
}

GtkWindowBackend::~GtkWindowBackend() {
  host_ = nullptr;
  closing_all_ = true;
  if (menu_source_ != 0) g_source_remove(menu_source_);
  std::vector<GtkWidget*> widgets;
  for (auto& [_, view] : windows_) widgets.push_back(view->window);
  for (auto& view : closing_) widgets.push_back(view->window);
  for (GtkWidget* w : widgets) gtk_widget_destroy(w);
  if (filter_) webkit_user_content_filter_unref(filter_);
  if (icon_) g_object_unref(icon_);
  g_object_unref(context_);
}

void GtkWindowBackend::load_content_filter() {
  // The filter must be in place before the first page loads.
  auto loaded = gtk::load_or_compile_content_filter(options_.web_data_dir / "content-filters", "asset-host",
                                                    kAssetHostRules);
  if (!loaded) {
    log::warn(kTarget, "failed to compile the asset-host content filter: {}", loaded.error());
    return;
  }
  filter_ = loaded.value().filter;
}

void GtkWindowBackend::set_host(WindowSystemHost* host) { host_ = host; }

GtkWindowBackend::View* GtkWindowBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindowBackend::View* GtkWindowBackend::document_view(const std::string& key) const {
  for (const auto& [_, view] : windows_) {
    if (view->calls.contains(key)) return view.get();
  }
  for (const auto& view : closing_) {
    if (view->calls.contains(key)) return view.get();
  }
  return nullptr;
}

GtkWindowBackend::View* GtkWindowBackend::view_of(const WebKitWebView* web) const {
  for (const auto& [_, view] : windows_) {
    if (view->web == web) return view.get();
  }
  for (const auto& view : closing_) {
    if (view->web == web) return view.get();
  }
  return nullptr;
}

Result<GtkWindowBackend::View*> GtkWindowBackend::need(const std::string& label) const {
  View* view = find(label);
  if (!view) return fail(kWindowGone);
  return view;
}

void GtkWindowBackend::fire(const std::string& label, const WindowEvent& event) {
  if (host_) host_->on_window_event(label, event);
}

void GtkWindowBackend::fire(const View& view, const WindowEvent& event) {
  if (!view.label_taken) fire(view.label, event);
}

void GtkWindowBackend::add_page_scripts(View& view) {
  webkit_user_content_manager_remove_all_scripts(view.content);
  const std::string allow = gtk::own_origin() + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  auto add = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(view.content, script);
    webkit_user_script_unref(script);
  };
  // The bridge in its own world, the transport in the page's (they find each
  // other whichever runs first); the page interface is built on the
  // transport.
  add(gtk::bridge_script(view.pending_key), gtk::kBridgeWorld);
  add(gtk::transport_script(), nullptr);
  for (const auto& script : page_scripts()) add(std::string(script.text), nullptr);
}

Status GtkWindowBackend::create(const WindowSpec& spec) {
  take_label(spec.label);
  if (find(spec.label)) return fail(fmt::format("a window with the label `{}` already exists", spec.label));
  auto owned = std::make_unique<View>();
  View* view = owned.get();
  view->backend = this;
  view->label = spec.label;
  view->spec = spec;
  if (spec.menu) view->own_menu = std::make_shared<const Menu>(*spec.menu);

  view->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(view->content, gtk::kBridgeHandler,
                                                                         gtk::kBridgeWorld);
  g_signal_connect(view->content, (std::string("script-message-with-reply-received::") + gtk::kBridgeHandler).c_str(),
                   G_CALLBACK(&FrontDoor::message), view);
  if (filter_) webkit_user_content_manager_add_filter(view->content, filter_);
  view->pending_key = gtk::new_page_key();
  add_page_scripts(*view);

  view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                           view->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view->web);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (spec.webview_transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view->web, &clear);
  }
  g_signal_connect(view->web, "decide-policy", G_CALLBACK(&Signals::decide_policy), view);
  g_signal_connect(view->web, "create", G_CALLBACK(&Signals::create), view);
  g_signal_connect(view->web, "load-changed", G_CALLBACK(&Signals::load_changed), view);
  g_signal_connect(view->web, "web-process-terminated", G_CALLBACK(&Signals::web_process_terminated), view);
  g_signal_connect(view->web, "script-dialog", G_CALLBACK(&Signals::script_dialog), view);

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_keep_above(window, spec.always_on_top);
  view->keep_above = spec.always_on_top;
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  gtk_window_set_focus_on_map(window, spec.focused);
  if (icon_) gtk_window_set_icon(window, icon_);
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(view->window))) {
      gtk_widget_set_visual(view->window, visual);
      gtk_widget_set_app_paintable(view->window, TRUE);
    }
  }
  if (spec.parent) {
    if (View* parent = find(*spec.parent)) gtk_window_set_transient_for(window, GTK_WINDOW(parent->window));
  }
  int scale = gtk_widget_get_scale_factor(view->window);
  view->last_scale = scale;
  auto inner = spec.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(window, gtk_pixels(inner.width), gtk_pixels(inner.height));
  if (spec.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = gtk_pixels(spec.min_inner_size->width);
    hints.min_height = gtk_pixels(spec.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) {
    auto [x, y] = logical_of(Position(*spec.position), scale);
    gtk_window_move(window, x, y);
  } else if (spec.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (spec.maximized) gtk_window_maximize(window);

  view->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(view->window), view->box);
  gtk_box_pack_end(GTK_BOX(view->box), GTK_WIDGET(view->web), TRUE, TRUE, 0);
  if (spec.transparent) gtk::keep_chrome_opaque(view->window, view->box, GTK_WIDGET(view->web));
  gtk_widget_show_all(view->box);

  g_signal_connect(view->window, "delete-event", G_CALLBACK(&Signals::delete_event), view);
  g_signal_connect(view->window, "destroy", G_CALLBACK(&Signals::destroy), view);
  g_signal_connect(view->window, "configure-event", G_CALLBACK(&Signals::configure), view);
  g_signal_connect(view->window, "window-state-event", G_CALLBACK(&Signals::state), view);
  gtk_widget_add_events(view->window, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(view->window, "property-notify-event", G_CALLBACK(&Signals::property), view);
  g_signal_connect(view->window, "focus-in-event", G_CALLBACK(&Signals::focus_in), view);
  g_signal_connect(view->window, "focus-out-event", G_CALLBACK(&Signals::focus_out), view);
  g_signal_connect(view->window, "notify::scale-factor", G_CALLBACK(&Signals::scale_changed), view);

  windows_.emplace(spec.label, std::move(owned));
  order_.push_back(spec.label);
  menu_changed(*view);

  const std::string target = spec.url.kind == WebviewUrl::Kind::App ? app_page_url(spec.url.value) : spec.url.value;
  webkit_web_view_load_uri(view->web, target.c_str());
  if (spec.visible) {
    gtk_widget_show(view->window);
    if (spec.focused) gtk_window_present(window);
    if (spec.webview_focused) gtk_widget_grab_focus(GTK_WIDGET(view->web));
  }
  return Status{};
}

void GtkWindowBackend::window_destroyed(View* view) {
  std::string label = view->label;
  if (view->close_source != 0) g_source_remove(view->close_source);
  if (view->unload_bound != 0) g_source_remove(view->unload_bound);
  g_signal_handlers_disconnect_by_data(view->content, view);
  g_signal_handlers_disconnect_by_data(view->web, view);
  g_signal_handlers_disconnect_by_data(view->window, view);
  // A window's web process ends with it, also where its page still runs a
  // script that never returns (it would answer no request to end). A page
  // unloaded has left it: the empty page's process may serve other views.
  if (!view->unloaded) webkit_web_view_terminate_web_process(view->web);
  webkit_user_content_manager_unregister_script_message_handler_in_world(view->content, gtk::kBridgeHandler,
                                                                         gtk::kBridgeWorld);
  FrontDoor::window_gone(*view);
  g_object_unref(view->content);
  if (view->accel) g_object_unref(view->accel);
  const bool told = !view->label_taken;
  // Every call of its documents has been handed over (window_gone): the
  // ends not reported yet are reported after its destruction.
  std::vector<std::uint64_t> ends;
  for (const auto& [key, document] : view->ending) ends.push_back(document);
  if (view->shown_document != 0) ends.push_back(view->shown_document);
  const std::uint64_t shown_document = view->shown_document;
  if (view->closing) {
    std::erase_if(closing_, [view](const std::unique_ptr<View>& v) { return v.get() == view; });
  } else {
    windows_.erase(label);
    std::erase(order_, label);
  }
  if (told) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Destroyed;
    e.document = shown_document;
    fire(label, e);
  }
  fire_handed_over(label, ends);
  if (closing_.empty()) {
    for (auto& then : std::exchange(after_closing_, {})) then();
  }
  if (windows_.empty() && closing_.empty() && host_) host_->on_last_window_closed();
}

void GtkWindowBackend::close_all() {
  const std::vector<std::string> labels = order_;
  for (const std::string& label : labels) {
    if (View* view = find(label)) begin_close(view);
  }
}

void GtkWindowBackend::after_closing(std::function<void()> then) {
  if (closing_.empty()) {
    then();
    return;
  }
  after_closing_.push_back(std::move(then));
}

void GtkWindowBackend::end_web_processes() {
  // The program ends: nothing is reported of it to the windows or on.
  auto end = [](View& view) {
    g_signal_handlers_disconnect_by_func(view.web, reinterpret_cast<gpointer>(&Signals::web_process_terminated), &view);
    webkit_web_view_terminate_web_process(view.web);
  };
  for (auto& [_, view] : windows_) end(*view);
  for (auto& view : closing_) end(*view);
}

// A closed window is hidden and leaves the backend's windows at once (its
// label is free again). Its page is going from the start (told so before
// the window hides, so that its `visibilitychange` finds it going), then
// unloaded, so that what it writes in `visibilitychange`, `beforeunload`
// and `pagehide`, and the calls still on their way, are taken. The widget
// is destroyed once that unload has committed (or its scripts were
// stopped: Signals::unload_bound) and every call of its page has been
// handed over, or at once when no page runs in it.
void GtkWindowBackend::begin_close(View* view) {
  const bool runs = !view->shown_key.empty() && !view->crashed_page;
  if (runs && gtk::is_own_scheme_page(view->page_url().text())) {
    const std::string going = CallPost::going_script(*view);
    webkit_web_view_evaluate_javascript(view->web, going.c_str(), static_cast<gssize>(going.size()), gtk::kBridgeWorld,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  gtk_widget_hide(view->window);
  auto it = windows_.find(view->label);
  closing_.push_back(std::move(it->second));
  windows_.erase(it);
  std::erase(order_, view->label);
  (void)view->page_url();
  view->closing = true;
  view->close_began = g_get_monotonic_time();
  if (!runs) {
    view->unloaded = true;
    gtk_widget_destroy(view->window);
    return;
  }
  view->unload_bound = g_timeout_add(static_cast<guint>(Signals::kUnloadUs / 1000), &Signals::unload_bound, view);
  webkit_web_view_load_uri(view->web, "about:blank");
}

void GtkWindowBackend::page_unloaded(View* view) {
  if (view->unloaded) return;
  view->unloaded = true;
  if (view->unload_bound != 0) g_source_remove(view->unload_bound);
  view->unload_bound = 0;
  CallPost::unloaded(*view);
}

void GtkWindowBackend::report_ends(View& view) {
  std::vector<std::uint64_t> done;
  std::erase_if(view.ending, [&](const auto& end) {
    auto calls = view.calls.find(end.first);
    if (calls != view.calls.end() && !calls->second.line.empty()) return false;
    done.push_back(end.second);
    return true;
  });
  // Also where a new window has taken the label: the report is of the
  // document, not of the window the label names now.
  fire_handed_over(std::string(view.label), done);
}

void GtkWindowBackend::fire_handed_over(const std::string& label, const std::vector<std::uint64_t>& documents) {
  for (const std::uint64_t document : documents) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::CallsHandedOver;
    e.document = document;
    fire(label, e);
  }
}

void GtkWindowBackend::handed_over(View* view) {
  report_ends(*view);
  if (!view->closing || !view->unloaded || view->close_source != 0) return;
  for (const auto& [_, calls] : view->calls) {
    if (!calls.line.empty()) return;
  }
  view->close_source = g_idle_add(&Signals::close_now, view);
}

GtkWindowBackend::View* GtkWindowBackend::closing_under(const std::string& label) const {
  auto it = std::find_if(closing_.begin(), closing_.end(),
                         [&](const auto& v) { return v->label == label && !v->label_taken; });
  return it == closing_.end() ? nullptr : it->get();
}

bool GtkWindowBackend::end_close(const std::string& label) {
  View* view = closing_under(label);
  if (view == nullptr) return false;
  gtk_widget_destroy(view->window);
  return true;
}

// The window closing under `label` keeps serving its page's last calls by
// its document's key until they are handed over, as any closing window
// does; for the application it is destroyed now (before the new window's
// events), and nothing more of it (events, state, calls made to the label)
// reaches the application or goes to it.
void GtkWindowBackend::take_label(const std::string& label) {
  View* view = closing_under(label);
  if (view == nullptr) return;
  view->label_taken = true;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  e.document = view->shown_document;
  fire(label, e);
}

bool GtkWindowBackend::exists(const std::string& label) const { return find(label) != nullptr; }

std::vector<std::string> GtkWindowBackend::labels() const { return order_; }

Status GtkWindowBackend::show(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_widget_show(view.value()->window);
  return Status{};
}

Status GtkWindowBackend::hide(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_widget_hide(view.value()->window);
  return Status{};
}

Status GtkWindowBackend::unminimize(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_window_deiconify(GTK_WINDOW(view.value()->window));
  view.value()->minimized = false;
  return Status{};
}

Status GtkWindowBackend::minimize(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_window_iconify(GTK_WINDOW(view.value()->window));
  return Status{};
}

Status GtkWindowBackend::set_focus(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_window_present(GTK_WINDOW(view.value()->window));
  if (view.value()->spec.webview_focused) gtk_widget_grab_focus(GTK_WIDGET(view.value()->web));
  return Status{};
}

Status GtkWindowBackend::set_size(const std::string& label, const Size& size) {
  auto view = need(label);
  if (!view) return fail(view.error());
  auto [w, h] = logical_of(size, gtk_widget_get_scale_factor(view.value()->window));
  gtk_window_resize(GTK_WINDOW(view.value()->window), std::max(w, 1), std::max(h, 1));
  return Status{};
}

Status GtkWindowBackend::set_position(const std::string& label, const Position& position) {
  auto view = need(label);
  if (!view) return fail(view.error());
  auto [x, y] = logical_of(position, gtk_widget_get_scale_factor(view.value()->window));
  gtk_window_move(GTK_WINDOW(view.value()->window), x, y);
  return Status{};
}

Status GtkWindowBackend::set_always_on_top(const std::string& label, bool on) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_window_set_keep_above(GTK_WINDOW(view.value()->window), on);
  view.value()->keep_above = on;
  return Status{};
}

Status GtkWindowBackend::set_title(const std::string& label, const std::string& title) {
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_window_set_title(GTK_WINDOW(view.value()->window), title.c_str());
  return Status{};
}

Status GtkWindowBackend::eval(const std::string& label, const std::string& script) {
  auto view = need(label);
  if (!view) return fail(view.error());
  webkit_web_view_evaluate_javascript(view.value()->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return Status{};
}

Status GtkWindowBackend::navigate(const std::string& label, const WebviewUrl& url) {
  auto view = need(label);
  if (!view) return fail(view.error());
  const std::string target = url.kind == WebviewUrl::Kind::App ? app_page_url(url.value) : url.value;
  webkit_web_view_load_uri(view.value()->web, target.c_str());
  return Status{};
}

Status GtkWindowBackend::reload(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  // In place of a page that kept ending its web process, its own page loads
  // again, the count starting over.
  if (View* v = view.value(); v->crashed_page) {
    v->crashes.reset();
    const std::string page = std::move(*v->crashed_page);
    v->crashed_page.reset();
    webkit_web_view_load_uri(v->web, page.c_str());
    return Status{};
  }
  // Starts a new web process when the page's has ended.
  webkit_web_view_reload(view.value()->web);
  return Status{};
}

Status GtkWindowBackend::reload_page(const std::string& label, const std::string& script) {
  auto view = need(label);
  if (!view) return fail(view.error());
  // A page runs once a load has committed, until its web process ends; the
  // message shown in place of a page that kept ending it is no page.
  if (const View* v = view.value(); v->shown_key.empty() || v->crashed_page) return reload(label);
  return eval(label, script);
}

Status GtkWindowBackend::open_devtools(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  if (!view.value()->spec.devtools) return fail("the developer tools are disabled for this window");
  webkit_web_inspector_show(webkit_web_view_get_inspector(view.value()->web));
  return Status{};
}

Status GtkWindowBackend::close(const std::string& label) {
  auto view = need(label);
  if (!view) return fail(view.error());
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  e.close = std::make_shared<CloseRequest>();
  fire(label, e);
  if (e.close->prevented()) return Status{};
  // The handler may have destroyed the window itself.
  if (View* still = find(label)) begin_close(still);
  return Status{};
}

Status GtkWindowBackend::destroy(const std::string& label) {
  // The application's list still holds a closing window until it goes:
  // destroying it ends its page's unload at once.
  if (!find(label) && end_close(label)) return Status{};
  auto view = need(label);
  if (!view) return fail(view.error());
  gtk_widget_destroy(view.value()->window);
  return Status{};
}

Result<PhysicalPosition> GtkWindowBackend::outer_position(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  GtkWidget* w = view.value()->window;
  const GdkRectangle frame = outer_frame(w);
  return physical(frame.x, frame.y, gtk_widget_get_scale_factor(w));
}

Result<PhysicalPosition> GtkWindowBackend::inner_position(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  GtkWidget* w = view.value()->window;
  int scale = gtk_widget_get_scale_factor(w);
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(w); gdk && gtk_widget_get_realized(w)) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  }
  return physical(x, y, scale);
}

Result<PhysicalSize> GtkWindowBackend::outer_size(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  GtkWidget* w = view.value()->window;
  const GdkRectangle frame = outer_frame(w);
  return physical_size(frame.width, frame.height, gtk_widget_get_scale_factor(w));
}

Result<PhysicalSize> GtkWindowBackend::inner_size(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  GtkWidget* w = view.value()->window;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  return physical_size(width, height, gtk_widget_get_scale_factor(w));
}

Result<double> GtkWindowBackend::scale_factor(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  return static_cast<double>(gtk_widget_get_scale_factor(view.value()->window));
}

Result<bool> GtkWindowBackend::is_visible(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  return static_cast<bool>(gtk_widget_get_visible(view.value()->window));
}

Result<bool> GtkWindowBackend::is_minimized(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  return view.value()->minimized;
}

Result<bool> GtkWindowBackend::is_maximized(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(view.value()->window)));
}

Result<bool> GtkWindowBackend::is_focused(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  return view.value()->focused || gtk_window_is_active(GTK_WINDOW(view.value()->window));
}

Result<std::string> GtkWindowBackend::url(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  const char* uri = webkit_web_view_get_uri(view.value()->web);
  return std::string(uri ? uri : "");
}

Result<WindowTraits> GtkWindowBackend::traits(const std::string& label) const {
  auto found = need(label);
  if (!found) return fail(found.error());
  const View* view = found.value();
  GtkWindow* window = GTK_WINDOW(view->window);
  WindowTraits out;
  const gchar* title = gtk_window_get_title(window);
  out.title = title != nullptr ? title : "";
  out.always_on_top = view->keep_above;
  out.decorated = gtk_window_get_decorated(window);
  out.resizable = gtk_window_get_resizable(window);
  // GTK 3 has no switch for these two: a window of fixed size tells the
  // window manager so (its least and largest sizes are equal), which then
  // offers no maximizing, whatever the window's description asked for; a
  // window of the normal kind can be minimized, a dialog or utility window
  // is not offered it.
  out.maximizable = out.resizable;
  out.minimizable = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
  out.closable = gtk_window_get_deletable(window);
  out.enabled = gtk_widget_get_sensitive(view->window);
  GdkWindow* gdk = gtk_widget_get_window(view->window);
  out.fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  out.theme = drawn_theme(view->window);
  return out;
}

Result<std::vector<Monitor>> GtkWindowBackend::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i), i));
  return out;
}

Result<std::optional<Monitor>> GtkWindowBackend::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m == primary || (!primary && i == 0)) return std::optional<Monitor>(monitor_of(m, i));
  }
  return std::optional<Monitor>();
}

Result<std::optional<Monitor>> GtkWindowBackend::current_monitor(const std::string& label) const {
  auto view = need(label);
  if (!view) return fail(view.error());
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(view.value()->window);
  if (!display || !gdk) return std::optional<Monitor>();
  GdkMonitor* current = gdk_display_get_monitor_at_window(display, gdk);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == current) return std::optional<Monitor>(monitor_of(current, i));
  }
  return std::optional<Monitor>();
}

namespace {
// Events this small (the application's own) are delivered even when the
// pages' budget is full.
constexpr std::size_t kEventAlwaysDelivered = 64 * 1024;
}  // namespace

Status GtkWindowBackend::deliver_event(const std::string& label, const std::string& event,
                                       const std::string& payload_json) {
  auto view = need(label);
  if (!view) return fail(view.error());
  const char* uri = webkit_web_view_get_uri(view.value()->web);
  // Only pages of the application's own origin receive events; the script
  // checks the origin again in whichever document finally runs it.
  if (!uri || !gtk::is_own_scheme_page(uri)) return Status{};
  // The script waits in this process until the page's process has run it:
  // it holds its size of the pages' budget until then, so events piling up
  // for a page that does not keep up cannot grow the process without bound.
  // A large event that finds no room is dropped; small ones always go.
  auto held = std::make_unique<MemoryBudget::Lease>(page_memory().empty());
  const std::size_t size = payload_json.size() + event.size() + 256;
  if (!held->grow(size) && size > kEventAlwaysDelivered) {
    log::warn(kTarget, "dropped the event {} for {}: {}", event, label, page_memory().refusal("the event", size));
    return Status{};
  }
  const std::string script = gtk::delivery_script(gtk::own_origin(), event, payload_json);
  webkit_web_view_evaluate_javascript(
      view.value()->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* web, GAsyncResult* result, gpointer data) {
        std::unique_ptr<MemoryBudget::Lease> lease(static_cast<MemoryBudget::Lease*>(data));
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), result, nullptr)) {
          g_object_unref(value);
        }
      },
      held.release());
  return Status{};
}

void GtkWindowBackend::serve(void* raw) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (const char* path = webkit_uri_scheme_request_get_path(request)) {
    if (auto token = gtk::answer_token(path)) return serve_answer(raw, *token);
    if (std::string_view(path) == gtk::kCallPath) return CallPost::serve(*this, request);
  }
  WindowSystemHost::AssetResponse response;
  if (host_ && uri) response = host_->on_asset_request(uri);
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  if (!response.mime_type.empty()) webkit_uri_scheme_response_set_content_type(out, response.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (!response.mime_type.empty()) soup_message_headers_replace(headers, "Content-Type", response.mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GtkWindow* GtkWindowBackend::gtk_window(const std::string& label) const {
  View* view = find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

std::size_t GtkWindowBackend::parked_answers(const std::string& label) const {
  View* view = find(label);
  return view ? view->parked.size() : 0;
}

WebKitWebView* GtkWindowBackend::web_view(const std::string& label) const {
  View* view = find(label);
  return view ? view->web : nullptr;
}

}  // namespace quorlin::platform
