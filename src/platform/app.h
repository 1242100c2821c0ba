// The application handle: what every part of the application reaches the
// platform through. It is cheap to copy and safe to use from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/clock.h"
#include "platform/command.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/window.h"
#include "util/result.h"

namespace quorlin::platform {

class StoreRegistry;
class AppCore;
class AppHandle;

struct AppInfo {
  std::string identifier;    // "com.quorlin.app"
  std::string product_name;  // "Quorlin"
  std::string version;       // "1.0.33"
};

// A command call as a page made it.
class CommandCall {
 public:
  // `memory`: what the call holds of the page-memory budget beyond its
  // arguments (a byte body's or payload's lease), given back when the last
  // copy goes. `payload`: bytes that came beside the arguments (a write's
  // data, sent compactly rather than as a list of numbers).
  CommandCall(std::string name, WebviewInfo webview, CommandBody body, Responder responder,
              CallMemory memory = nullptr, Payload payload = nullptr)
      : name_(std::move(name)), webview_(std::move(webview)), body_(std::move(body)),
        responder_(std::move(responder)), memory_(std::move(memory)), payload_(std::move(payload)) {}

  // The bytes that came beside the arguments; nullptr when none did.
  const Bytes* payload() const { return payload_.get(); }

  const std::string& name() const { return name_; }
  const WebviewInfo& webview() const { return webview_; }
  const CommandBody& body() const { return body_; }
  const Responder& responder() const { return responder_; }
  bool resolve(OrderedJson value) const { return responder_.resolve(std::move(value)); }
  bool reject(OrderedJson value) const { return responder_.reject(std::move(value)); }

 private:
  std::string name_;
  WebviewInfo webview_;
  CommandBody body_;
  Responder responder_;
  CallMemory memory_;
  Payload payload_;
};

// A framework facility: answers the commands "plugin:<name>|<command>".
class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string name() const = 0;
  // Runs once when the application is built, on the main thread.
  virtual void setup(const AppHandle&) {}
  // Handles `command` (the part after "|"); false when it has no such command.
  virtual bool handle(const std::string& command, const CommandCall& call) = 0;
};

// One open window, by label. Operations follow the event-loop rule: on the
// main thread they run at once and report their result; from any other
// thread they are queued in order and report only whether they could be
// queued. Builds and queries always wait for their answer.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  AppHandle app() const;

  Status show() const;
  Status hide() const;
  Status unminimize() const;
  Status minimize() const;
  Status set_focus() const;
  Status set_size(Size size) const;
  Status set_position(Position position) const;
  Status set_always_on_top(bool on) const;
  Status set_title(std::string title) const;
  Status set_menu(std::optional<Menu> menu) const;
  Status popup_menu(Menu menu, LogicalPosition at) const;
  Status set_menu_bar_visible(bool visible) const;
  Status eval(std::string script) const;
  Status navigate(WebviewUrl url) const;
  Status reload() const;
  // WindowBackend::reload_page.
  Status reload_page(std::string script) const;
  Status open_devtools() const;
  Status close() const;
  Status destroy() const;

  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalPosition> inner_position() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalSize> inner_size() const;
  Result<double> scale_factor() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_focused() const;
  Result<std::string> url() const;
  Result<PageUrl> shown_page() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<WindowTraits> traits() const;
  // Its own menu, else the application-wide one it shows; none without either.
  Result<std::optional<Menu>> menu() const;

  Status emit(const std::string& event, OrderedJson payload) const;

  // Adds a listener of this window's own events, called on the main thread
  // before the application's window-event handler, until the window is
  // destroyed.
  void on_window_event(std::function<void(const WindowEvent&)> handler) const;

 private:
  Status op(std::function<Status(WindowBackend&)> f) const;
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

using ListenerId = std::uint64_t;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }

  const AppInfo& info() const;
  const AppDirs& dirs() const;
  bool log_to_stdout() const;
  EventLoop& loop() const;
  Runtime& runtime() const;
  Clock& clock() const;
  StoreRegistry& stores() const;

  // Managed state by type; may be added after start.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Windows by label, from any thread (no event-loop round trip).
  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;
  // Builds a window on the main thread (waiting for it from other threads).
  Result<Window> build_window(WindowSpec spec) const;

  Result<std::vector<Monitor>> monitors() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Status set_app_menu(std::optional<Menu> menu) const;

  // Events: to every page and every app-level listener, or to one label's pages.
  Status emit(const std::string& event, OrderedJson payload) const;
  Status emit_to(const std::string& label, const std::string& event, OrderedJson payload) const;
  ListenerId listen(const std::string& event, std::function<void(const OrderedJson&)> handler) const;
  void unlisten(ListenerId id) const;

  void on_menu_event(std::function<void(const AppHandle&, const MenuEvent&)> handler) const;
  // Adds a listener of every window's events, called on the main thread
  // after the window's own listeners, in the order they were added; none
  // replaces another.
  void on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) const;

  void register_facility(std::shared_ptr<Facility> facility) const;
  std::shared_ptr<Facility> facility(const std::string& name) const;
  std::vector<std::string> facility_names() const;

  // Command routing (see AppCore::invoke).
  void set_command_handler(std::function<bool(const CommandCall&)> handler) const;
  void set_access_policy(std::function<bool(const std::string& key, const WebviewInfo&)> policy) const;
  // Asks the access policy whether `key` ("plugin:<facility>|<command>") is
  // granted to the page `webview` shows; fails when no policy is set.
  Result<bool> is_granted(const std::string& key, const WebviewInfo& webview) const;
  void set_local_page_rule(std::function<bool(const PageUrl& url)> rule) const;
  void set_asset_handler(std::function<WindowSystemHost::AssetResponse(const std::string& url)> handler) const;
  void invoke(CommandCall call) const;

  void exit(int code) const;
  void restart() const;

  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

struct AppOptions {
  AppInfo info;
  AppDirs dirs;
  // Whether log records also go to standard output (off where standard
  // output carries a protocol).
  bool log_to_stdout = true;
};

// What the embedding program learns about the application's life.
struct AppObserver {
  // Every emitted event: name, target label (none: all), payload.
  std::function<void(const std::string&, const std::optional<std::string>&, const OrderedJson&)> on_emit;
  // An exit (or restart) was requested.
  std::function<void(int code, bool restart)> on_exit;
};

class AppCore : public WindowSystemHost, public std::enable_shared_from_this<AppCore> {
 public:
  static std::shared_ptr<AppCore> create(AppOptions options, Clock& clock, EventLoop& loop,
                                         WindowBackend& backend, AppObserver observer = {});
  ~AppCore() override;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // The router for a page's call: "plugin:" names go to their facility when
  // the access policy grants them; every other name goes to the command
  // handler when the page is one of the application's own.
  void invoke(CommandCall call);

  // WindowSystemHost
  void on_window_event(const std::string& label, const WindowEvent& event) override;
  void on_menu_event(const MenuEvent& event) override;
  void on_invoke(CommandCall call) override { invoke(std::move(call)); }
  AssetResponse on_asset_request(const std::string& url) override;
  void on_last_window_closed() override;

  // Stops the runtime (sleeping tasks wake and end) and drops every handler,
  // listener, facility and piece of managed state. Called at exit.
  void shutdown();

 private:
  friend class AppHandle;
  friend class Window;
  AppCore(AppOptions options, Clock& clock, EventLoop& loop, WindowBackend& backend, AppObserver observer);

  void record_window(const std::string& label, bool open);

  AppOptions options_;
  Clock& clock_;
  EventLoop& loop_;
  WindowBackend& backend_;
  AppObserver observer_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<StoreRegistry> stores_;

  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::set<std::string> windows_;
  std::vector<std::shared_ptr<Facility>> facilities_;
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<std::function<void(const OrderedJson&)>> handler;
  };
  std::vector<Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::shared_ptr<std::function<void(const AppHandle&, const MenuEvent&)>> menu_handler_;
  std::vector<std::shared_ptr<std::function<void(const Window&, const WindowEvent&)>>> window_handlers_;
  std::map<std::string, std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>>> window_listeners_;
  std::shared_ptr<std::function<bool(const CommandCall&)>> command_handler_;
  std::shared_ptr<std::function<bool(const std::string&, const WebviewInfo&)>> access_policy_;
  std::shared_ptr<std::function<bool(const PageUrl&)>> local_page_rule_;
  std::shared_ptr<std::function<AssetResponse(const std::string&)>> asset_handler_;
};

}  // namespace quorlin::platform
