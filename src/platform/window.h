// Windows and their web views as the window system sees them: the
// description a window is built from, the events it reports, and the backend
// interface that a window system (headless or real) implements. Backend
// methods run on the main thread only; application code goes through Window
// (app.h), which hands operations to the event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/menu.h"
#include "platform/page_url.h"
#include "util/result.h"

namespace quorlin::platform {

enum class Theme { Light, Dark };

// What a web view shows: a path of the application's own web interface
// (served from the embedded assets) or an outside address.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;  // "/desktop-settings?popup=true" or "https://example.org/"
  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct WindowSpec {
  std::string label;
  WebviewUrl url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // none: centred when `center`, else the system's choice
  bool center = false;
  bool visible = true;
  bool focused = true;          // the window takes focus when shown
  bool webview_focused = true;  // the web view takes the keyboard focus
  bool resizable = true;
  bool maximizable = true;
  bool maximized = false;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;          // window background
  bool webview_transparent = false;  // web view background
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;
  bool use_https_scheme = false;  // application pages under https rather than http
  bool devtools = false;
  std::optional<std::string> parent;  // owner window's label
  std::optional<Menu> menu;
  // Asked before every navigation of the web view; false cancels it.
  std::function<bool(const std::string& url)> navigation_filter;
};

// Handle through which a close request can be refused.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// A document's identity: a web view's document (one load of a page) gets a
// number of its own, never 0 and never given again in the process, so that
// a call can be told from the calls of the documents before and after it.
inline std::uint64_t new_document_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// PageGone: the page the window's web view showed went while the window
// stays: its document changed (a navigation or reload committed) or its web
// process ended. Nothing of that page can receive an answer any more.
// CallsHandedOver: every call the gone document `document` made has been
// handed to the application (reported once per document after its PageGone
// or Destroyed, also when a new window has the label by then): no call of
// it comes any more.
struct WindowEvent {
  enum class Kind {
    Moved,
    Resized,
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    ScaleFactorChanged,
    PageGone,
    CallsHandedOver
  };
  Kind kind = Kind::Moved;
  PhysicalPosition position;  // Moved: the new outer position
  PhysicalSize size;          // Resized: the new inner size
  double scale_factor = 1.0;  // ScaleFactorChanged
  std::shared_ptr<CloseRequest> close;  // CloseRequested
  // PageGone, Destroyed: the document that went (0: none was shown);
  // CallsHandedOver: the gone document whose calls are all in.
  std::uint64_t document = 0;
};

struct WebviewInfo {
  std::string label;         // the web view's label
  std::string window_label;  // its window's label
  PageUrl url;               // the page it shows now
  // The document that made the call (new_document_id); 0 when the window
  // system cannot tell (the window's document now).
  std::uint64_t document = 0;
};

// The name under which a page takes its turns for page memory
// (MemoryBudget::PageTurn) and keeps its account there: its window's and
// web view's labels.
inline std::string page_turn(const WebviewInfo& page) { return page.window_label + '\n' + page.label; }

class CommandCall;

// What a window is beyond its frame and state: its title and the traits it
// was built with (or has been given since).
struct WindowTraits {
  std::string title;
  bool always_on_top = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool fullscreen = false;
  std::optional<Theme> theme;  // none: the system's
};

// What a window system reports to the application. Called on the main thread.
class WindowSystemHost {
 public:
  virtual ~WindowSystemHost() = default;
  virtual void on_window_event(const std::string& label, const WindowEvent& event) = 0;
  virtual void on_menu_event(const MenuEvent& event) = 0;
  // A page called a command.
  virtual void on_invoke(CommandCall call) = 0;
  // A page of the application's own origin was requested.
  struct AssetResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string mime_type;
  };
  virtual AssetResponse on_asset_request(const std::string& url) = 0;
  // The last open window has been destroyed.
  virtual void on_last_window_closed() = 0;
};

// A window system. Every method runs on the main thread.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual void set_host(WindowSystemHost* host) = 0;

  // Refuses a label that an open window already has.
  virtual Status create(const WindowSpec& spec) = 0;
  virtual bool exists(const std::string& label) const = 0;
  virtual std::vector<std::string> labels() const = 0;

  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual Status set_size(const std::string& label, const Size& size) = 0;
  virtual Status set_position(const std::string& label, const Position& position) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  virtual Status set_menu(const std::string& label, std::optional<Menu> menu) = 0;
  virtual Status eval(const std::string& label, const std::string& script) = 0;
  virtual Status navigate(const std::string& label, const WebviewUrl& url) = 0;
  virtual Status reload(const std::string& label) = 0;
  // View › Reload's way of reloading: hands `script` to the window's running
  // page for evaluation, so that the page decides (a page may keep itself
  // from being reloaded); a window whose page does not run (its web process
  // ended, or it shows a message in place of a page that kept ending it) is
  // reloaded natively instead. A window system that cannot tell evaluates.
  virtual Status reload_page(const std::string& label, const std::string& script) { return eval(label, script); }
  virtual Status open_devtools(const std::string& label) = 0;
  // Asks the window to close, as its close button does: the application may
  // refuse it; otherwise the window is destroyed.
  virtual Status close(const std::string& label) = 0;
  // Destroys the window without asking.
  virtual Status destroy(const std::string& label) = 0;

  virtual Result<PhysicalPosition> outer_position(const std::string& label) const = 0;
  virtual Result<PhysicalPosition> inner_position(const std::string& label) const = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) const = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) const = 0;
  virtual Result<double> scale_factor(const std::string& label) const = 0;
  virtual Result<bool> is_visible(const std::string& label) const = 0;
  virtual Result<bool> is_minimized(const std::string& label) const = 0;
  virtual Result<bool> is_maximized(const std::string& label) const = 0;
  virtual Result<bool> is_focused(const std::string& label) const = 0;
  virtual Result<std::string> url(const std::string& label) const = 0;
  // The page the window shows as its calls carry it (a backend that keeps
  // its document's address answers the same one for every call).
  virtual Result<PageUrl> shown_page(const std::string& label) const {
    auto text = url(label);
    if (!text) return fail(text.error());
    return PageUrl(std::move(text).value());
  }
  // A window system that cannot tell answers this default's failure.
  virtual Result<WindowTraits> traits(const std::string&) const {
    return fail("window traits are not supported by this window system");
  }

  virtual Result<std::vector<Monitor>> monitors() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) const = 0;

  virtual Status set_app_menu(std::optional<Menu> menu) = 0;
  // The menu a window shows: its own, else the application-wide one; none
  // when it shows no menu at all.
  virtual Result<std::optional<Menu>> menu(const std::string& label) const {
    (void)label;
    return fail("menus are not supported by this window system");
  }
  // Pops `menu` up in the window at a point in logical pixels from the
  // window's top-left corner. A chosen item is reported as a menu event.
  virtual Status popup_menu(const std::string& label, const Menu& menu, LogicalPosition at) {
    (void)label, (void)menu, (void)at;
    return fail("menus are not supported by this window system");
  }
  // Shows or hides the window's menu bar; the menu stays attached either way.
  virtual Status set_menu_bar_visible(const std::string& label, bool visible) {
    (void)label, (void)visible;
    return fail("menus are not supported by this window system");
  }
  // Delivers an event to the pages of one window.
  virtual Status deliver_event(const std::string& label, const std::string& event,
                               const std::string& payload_json) = 0;
};

}  // namespace quorlin::platform
