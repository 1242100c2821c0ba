// The headless window system: windows as state in memory, run on the real
// main thread of a QueueEventLoop. It keeps what a desktop window system
// keeps (visibility, minimised state, focus, frame, per-window scale factor,
// minimum sizes, monitors), records the recent operations, delivered events
// and scripts (RecentRecords: a bounded window, the oldest go first), lets
// tests inject failures, and plays the user's part (moving, resizing,
// closing windows, pages calling commands).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/headless/recent_records.h"
#include "platform/window.h"

namespace quorlin::platform {

class HeadlessWindowBackend final : public WindowBackend {
 public:
  struct OpRecord {
    std::string label;
    std::string op;
    std::string detail;
  };
  struct DeliveredEvent {
    std::string label;
    std::string event;
    std::string payload;
  };
  struct ScriptRecord {
    std::string label;
    std::string script;
  };
  // The frame around a decorated window's inner area, in logical pixels.
  static constexpr double kTitleBar = 31;
  static constexpr double kBorder = 1;
  static constexpr double kDefaultWidth = 800;
  static constexpr double kDefaultHeight = 600;

  HeadlessWindowBackend();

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
  // The headless page runs no scripts and defines no reload hook: it is
  // recorded as an evaluation (scripts(), op "eval") and the page reloads
  // itself, as a page without the hook does.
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
  Result<PageUrl> shown_page(const std::string& label) const override;
  // The page the window shows and the identity of its document
  // (new_document_id: a new one for each load, each going of its page).
  struct ShownDocument {
    PageUrl url;
    std::uint64_t document = 0;
  };
  Result<ShownDocument> shown_document(const std::string& label) const;
  Result<WindowTraits> traits(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) const override;
  Status set_app_menu(std::optional<Menu> menu) override;
  Result<std::optional<Menu>> menu(const std::string& label) const override;
  Status popup_menu(const std::string& label, const Menu& menu, LogicalPosition at) override;
  Status set_menu_bar_visible(const std::string& label, bool visible) override;
  Status deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) override;

  // ---- test controls (main thread unless noted) ----
  // Makes `op` ("create", "show", "outer_position", ...) fail for `label`
  // ("*" for every window) with `text` until cleared. Any thread.
  void inject_failure(const std::string& label, const std::string& op, const std::string& text);
  void clear_failures();
  // Makes only the next `op` on `label` fail with `text`. With label "*" it
  // applies to the next window built: op "create" refuses that build, any
  // other op becomes that window's next failing `op`. Any thread.
  void fail_next(const std::string& label, const std::string& op, const std::string& text);
  // The monitors; none makes the list unreadable. The first is primary.
  void set_monitors(std::optional<std::vector<Monitor>> monitors);
  void set_window_scale(const std::string& label, double scale);

  // The user acting on a window; each reports the event the system would.
  Status user_move(const std::string& label, PhysicalPosition outer);
  Status user_resize(const std::string& label, PhysicalSize inner);
  Status user_close(const std::string& label);
  Status user_minimize(const std::string& label);
  Status user_focus(const std::string& label);
  // The window loses the focus (the user switched to another program).
  Status user_unfocus(const std::string& label);
  // The page navigates by itself (a link); the navigation filter decides.
  // Like navigate and reload, a navigation that happens reports PageGone:
  // the document the window showed went.
  Status page_navigate(const std::string& label, std::string url);
  // The page reloads itself (location.reload()): its document goes.
  Status page_reload(const std::string& label);
  // The view's web process ends unexpectedly and the view loads its page
  // again, as a real window recovers: the page goes twice (the process
  // ended; the page loaded again replaced it).
  Status page_crash(const std::string& label);
  // Reports that every call of the gone document `document` of the window
  // `label` (gone itself perhaps, its label taken again) has been handed to
  // the application (WindowEvent::Kind::CallsHandedOver): the request
  // handling knows when it has.
  void calls_handed_over(const std::string& label, std::uint64_t document);
  // The user chooses the item `id` in the menu that the window shows (its
  // menu bar or a popped-up copy); reports the menu event. Fails when the
  // window shows no menu or its menu has no such item.
  Status user_choose_menu_item(const std::string& label, const std::string& id);

  // Where menu changes are reported as {"menu": {...}} (any thread).
  void set_reporter(std::function<void(const OrderedJson&)> reporter);

  // What a person would see of every open window, in creation order (any thread).
  struct WindowInfo {
    std::string label;
    std::string url;
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool decorations = true;
    bool transparent = false;
    bool skip_taskbar = false;
    bool resizable = true;
    double scale = 1.0;
    PhysicalPosition outer;
    PhysicalSize inner;
    std::optional<PhysicalSize> min_inner;
    // "own" (a menu set on the window), "app" (the application menu), or none.
    std::optional<std::string> menu;
    std::optional<std::string> parent;
  };
  std::vector<WindowInfo> snapshot() const;

  // Records (any thread): the most recent ones (RecentRecords), oldest first.
  std::vector<OpRecord> ops() const;
  std::vector<DeliveredEvent> delivered() const;
  std::vector<ScriptRecord> scripts() const;
  void clear_records();
  std::optional<WindowSpec> spec(const std::string& label) const;
  // The menu the window shows: its own, else the application-wide one.
  std::optional<Menu> window_menu(const std::string& label) const;
  std::optional<Menu> own_menu(const std::string& label) const;
  std::optional<Menu> app_menu() const;
  std::optional<bool> menu_bar_visible(const std::string& label) const;
  struct PopupRecord {
    std::string label;
    std::string menu_id;
    LogicalPosition at;
  };
  std::vector<PopupRecord> popups() const;
  bool devtools_open(const std::string& label) const;

 private:
  struct State {
    WindowSpec spec;
    PageUrl url;  // set once per document: its calls share it
    std::uint64_t document = 0;  // the document shown (new_document_id)
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool always_on_top = false;
    bool devtools_open = false;
    double scale = 1.0;
    PhysicalPosition outer;
    PhysicalSize inner;
    std::optional<Menu> menu;  // its own
    bool menu_bar_visible = true;
  };
  Status check(const std::string& label, const std::string& op) const;  // caller holds mu_
  State* find(const std::string& label);
  const State* find(const std::string& label) const;
  PhysicalSize frame(const State& s) const;
  PhysicalSize clamp_inner(const State& s, PhysicalSize inner) const;
  void record(const std::string& label, const std::string& op, const std::string& detail = {});
  void fire(const std::string& label, const WindowEvent& event);
  void page_gone(const std::string& label);  // reports PageGone
  void report_menu(OrderedJson what) const;
  Status destroy_locked_then_notify(const std::string& label);

  mutable std::mutex mu_;
  WindowSystemHost* host_ = nullptr;
  std::map<std::string, State> windows_;
  std::vector<std::string> order_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  mutable std::map<std::pair<std::string, std::string>, std::string> next_failures_;
  std::optional<std::vector<Monitor>> monitors_;
  std::optional<Menu> app_menu_;
  RecentRecords<OpRecord> ops_;
  RecentRecords<DeliveredEvent> delivered_;
  RecentRecords<ScriptRecord> scripts_;
  RecentRecords<PopupRecord> popups_;
  std::function<void(const OrderedJson&)> reporter_;
};

// A menu as JSON: {"id", "items": [{"kind", "id", "text", "accelerator",
// "role", "enabled", "items"}]}, empty members left out.
OrderedJson menu_to_json(const Menu& menu);

}  // namespace quorlin::platform
