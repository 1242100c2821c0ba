// The GTK 3 + WebKitGTK window system: a GtkWindow holding a WebKitWebView for
// each window description, the application's own URI scheme served through
// WindowSystemHost::on_asset_request, the page bridge (top frame and own
// origin only) with the page interface scripts, and menus from the shared
// model. Every method runs on the GTK
// main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GdkPixbuf GdkPixbuf;

namespace quorlin::platform {

class GtkWindowBackend final : public WindowBackend {
 public:
  struct Options {
    // The web view's own data and cache folders.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
    // PNG bytes of the default window icon (none: no icon).
    std::string window_icon_png;
  };

  explicit GtkWindowBackend(Options options);
  ~GtkWindowBackend() override;
  GtkWindowBackend(const GtkWindowBackend&) = delete;
  GtkWindowBackend& operator=(const GtkWindowBackend&) = delete;

  // WindowBackend
  void set_host(WindowSystemHost* host) override;
  Status create(const WindowSpec& spec) override;
  bool exists(const std::string& label) const override;
  std::vector<std::string> labels() const override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status minimize(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status set_size(const std::string& label, const Size& size) override;
  Status set_position(const std::string& label, const Position& position) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Status set_menu(const std::string& label, std::optional<Menu> menu) override;
  Status eval(const std::string& label, const std::string& script) override;
  Status navigate(const std::string& label, const WebviewUrl& url) override;
  Status reload(const std::string& label) override;
  Status reload_page(const std::string& label, const std::string& script) override;
  Status open_devtools(const std::string& label) override;
  Status close(const std::string& label) override;
  Status destroy(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) const override;
  Result<PhysicalPosition> inner_position(const std::string& label) const override;
  Result<PhysicalSize> outer_size(const std::string& label) const override;
  Result<PhysicalSize> inner_size(const std::string& label) const override;
  Result<double> scale_factor(const std::string& label) const override;
  Result<bool> is_visible(const std::string& label) const override;
  Result<bool> is_minimized(const std::string& label) const override;
  Result<bool> is_maximized(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Result<std::string> url(const std::string& label) const override;
  Result<WindowTraits> traits(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) const override;
  Status set_app_menu(std::optional<Menu> menu) override;
  Status deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) override;

  Result<std::optional<Menu>> menu(const std::string& label) const override;
  Status popup_menu(const std::string& label, const Menu& menu, LogicalPosition at) override;
  Status set_menu_bar_visible(const std::string& label, bool visible) override;

  // The native objects of a window (null when there is none), for the
  // services that attach to windows and for tests.
  GtkWindow* gtk_window(const std::string& label) const;
  WebKitWebView* web_view(const std::string& label) const;
  WebKitWebContext* web_context() const { return context_; }
  // How many byte answers wait in the window's web view for its page to
  // fetch them (0 without the window), for tests.
  std::size_t parked_answers(const std::string& label) const;
  // The default window icon (null when there is none).
  GdkPixbuf* window_icon() const { return icon_; }

  // The page URL of `path` on the application's own scheme.
  static std::string app_page_url(const std::string& path);

  // The program ends (the menu's Quit, an exit or restart, a signal):
  // every open window closes as when its user closes it, none can refuse
  // (no CloseRequested is reported): its page is told it goes, unloads
  // (`pagehide`), and every call it made, those whose bytes are still on
  // their way or wait for memory among them, is handed over or answered
  // before the window goes (begin_close).
  void close_all();
  // Runs `then` once no window is closing (at once when none is): each
  // closing window goes once its page has handed its calls over, its
  // scripts bounded as begin_close says.
  void after_closing(std::function<void()> then);
  // Ends the web process of every window, open or closing, as the program
  // ends (nothing of it is reported): none outlives the program, also where
  // a page runs a script that never returns.
  void end_web_processes();

 private:
  struct View;
  friend struct View;
  struct Signals;    // window and web view signals (gtk_windows.cpp)
  struct FrontDoor;  // a page's messages (page_door.cpp)
  struct CallPost;   // calls posted with their bytes (call_post.cpp)

  View* find(const std::string& label) const;
  Result<View*> need(const std::string& label) const;
  // The window, open or closing, whose calls include document `key`'s, or
  // that shows `web` (null when none).
  View* document_view(const std::string& key) const;
  View* view_of(const WebKitWebView* web) const;
  // The menus (window_menus.cpp): a window whose menu changed is brought
  // to it in the menus' next turn.
  void menu_changed(View& view);
  void menu_turn();
  bool apply_menu(View& view);  // false when the bar showed the menu already
  void build_menu(View& view);
  void take_user_checks(const std::string& label);
  void fire(const std::string& label, const WindowEvent& event);
  // An event of `view`, unless a new window has taken its label.
  void fire(const View& view, const WindowEvent& event);
  void window_destroyed(View* view);
  void begin_close(View* view);
  // A closing window's page has unloaded (or its web process ended).
  void page_unloaded(View* view);
  // Destroys a closing window (once the signal that called has returned)
  // when its page has unloaded and none of its calls waits to be handed
  // over; nothing for any other window.
  void handed_over(View* view);
  // Reports, for each gone document of `view` none of whose calls waits to
  // be handed over any more, that its calls are all in (CallsHandedOver).
  void report_ends(View& view);
  // Reports every call of each of `documents`, documents of the window that
  // had `label`, handed over (WindowEvent::Kind::CallsHandedOver).
  void fire_handed_over(const std::string& label, const std::vector<std::uint64_t>& documents);
  // The window closing under `label` whose label no new window has taken
  // (nullptr for none).
  View* closing_under(const std::string& label) const;
  // Destroys the closing window of `label` at once; false when none closes.
  bool end_close(const std::string& label);
  // A new window takes `label`: a window of it still closing goes on
  // closing, and the application is told now that it was destroyed.
  void take_label(const std::string& label);
  void predefined_action(const std::string& label, const std::string& role);
  void serve(void* request);
  void serve_answer(void* request, const std::string& token);
  void load_content_filter();
  void add_page_scripts(View& view);

  Options options_;
  WindowSystemHost* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentFilter* filter_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::map<std::string, std::unique_ptr<View>> windows_;
  std::vector<std::string> order_;
  std::shared_ptr<const Menu> app_menu_;
  // The menus' turns: the source of the next one, when it may run
  // (g_get_monotonic_time), and the window served last.
  unsigned menu_source_ = 0;
  std::int64_t menus_free_at_ = 0;
  std::string menu_served_;
  // Windows closed whose pages are still unloading (begin_close).
  std::vector<std::unique_ptr<View>> closing_;
  bool closing_all_ = false;
  // What waits for the closing windows to have gone (after_closing).
  std::vector<std::function<void()>> after_closing_;
};

}  // namespace quorlin::platform
