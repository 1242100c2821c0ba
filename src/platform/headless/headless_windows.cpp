/*
 * Simulates a window system in memory. Each window is a State keyed by its label, order_ keeps the
 * creation order, and by default there is one monitor. Calls from the application check injected
 * failures, change state and append to logs (ops, scripts, delivered events, popups). The user_*
 * and page_* methods play the user and the web page and tell the host through WindowEvents. One
 * mutex guards all state. Host callbacks and menu reports run after it is released, because their
 * handlers may call back into the backend.
 */
#include "platform/headless/headless_windows.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/app.h"
#include "platform/origin.h"

namespace quorlin::platform {

namespace {
// Builds the detail text for the ops log; for example, a LogicalSize of 800 by 600 becomes
// "800x600 logical".
std::string describe(const Size& s) {
  if (auto* l = std::get_if<LogicalSize>(&s)) return fmt::format("{}x{} logical", l->width, l->height);
  auto p = std::get<PhysicalSize>(s);
  return fmt::format("{}x{} physical", p.width, p.height);
}
std::string describe(const Position& s) {
  if (auto* l = std::get_if<LogicalPosition>(&s)) return fmt::format("{},{} logical", l->x, l->y);
  auto p = std::get<PhysicalPosition>(s);
  return fmt::format("{},{} physical", p.x, p.y);
}
// App URLs are mapped onto the asset host with the window's https choice. Other URLs are kept
// unchanged.
std::string page_url(const WebviewUrl& url, bool https) {
  return url.kind == WebviewUrl::Kind::App ? asset_host_url(url.value, https) : url.value;
}
// The bounds are half-open: a 1920-wide monitor at x 0 holds x from 0 to 1919. The casts make the
// right and bottom edges signed 64-bit sums.
bool contains(const Monitor& m, PhysicalPosition p) {
  return p.x >= m.position.x && p.y >= m.position.y &&
         p.x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
         p.y < m.position.y + static_cast<std::int64_t>(m.size.height);
}
}  // namespace

// The default monitor is 1920x1080 at scale 1. Its work area is 40 pixels shorter and starts at
// the same corner, so the strip is at the bottom.
HeadlessWindowBackend::HeadlessWindowBackend() {
  Monitor m;
  m.name = "HEADLESS-1";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_position = {0, 0};
  m.work_size = {1920, 1040};
  m.scale_factor = 1.0;
  monitors_ = std::vector<Monitor>{m};
}

void HeadlessWindowBackend::set_host(WindowSystemHost* host) {
  std::lock_guard lock(mu_);
  host_ = host;
}

// Failures are checked in this order: a one-shot failure for this label; for "create" only, a
// one-shot "*" failure; then persistent failures for the label, then for "*". Consumed one-shots
// are erased. Finally, every op except create needs the window to exist, which is why the macros
// below may dereference find(label) without a null check.
Status HeadlessWindowBackend::check(const std::string& label, const std::string& op) const {
  if (auto it = next_failures_.find({label, op}); it != next_failures_.end()) {
    std::string text = std::move(it->second);
    next_failures_.erase(it);
    return fail(std::move(text));
  }
  if (op == "create") {
    if (auto it = next_failures_.find({"*", op}); it != next_failures_.end()) {
      std::string text = std::move(it->second);
      next_failures_.erase(it);
      return fail(std::move(text));
    }
  }
  for (const auto& key : {std::pair{label, op}, std::pair{std::string("*"), op}}) {
    auto it = failures_.find(key);
    if (it != failures_.end()) return fail(it->second);
  }
  if (op != "create" && !windows_.count(label)) return fail("window not found");
  return Status{};
}

HeadlessWindowBackend::State* HeadlessWindowBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
const HeadlessWindowBackend::State* HeadlessWindowBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Undecorated windows have no frame. Decorated ones add a border on each side and a title bar plus
// a bottom border, in logical units scaled to the window.
PhysicalSize HeadlessWindowBackend::frame(const State& s) const {
  if (!s.spec.decorations) return {0, 0};
  return to_physical(LogicalSize{2 * kBorder, kTitleBar + kBorder}, s.scale);
}

// Only a minimum is enforced; a size below min_inner_size is raised to it in each dimension on its
// own.
PhysicalSize HeadlessWindowBackend::clamp_inner(const State& s, PhysicalSize inner) const {
  if (s.spec.min_inner_size) {
    auto min = to_physical(*s.spec.min_inner_size, s.scale);
    inner.width = std::max(inner.width, min.width);
    inner.height = std::max(inner.height, min.height);
  }
  return inner;
}

void HeadlessWindowBackend::record(const std::string& label, const std::string& op, const std::string& detail) {
  ops_.add({label, op, detail}, label.size() + op.size() + detail.size());
}

// The host pointer is copied under the lock, and the event is delivered without it.
void HeadlessWindowBackend::fire(const std::string& label, const WindowEvent& event) {
  WindowSystemHost* host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (host) host->on_window_event(label, event);
}

Status HeadlessWindowBackend::create(const WindowSpec& spec) {
  std::unique_lock lock(mu_);
  if (auto st = check(spec.label, "create"); !st) return st;
  // The duplicate check comes after check(), so an injected create failure wins over a duplicate
  // label.
  if (windows_.count(spec.label)) return fail(fmt::format("a window with the label `{}` already exists", spec.label));
  State s;
  s.spec = spec;
  s.url = page_url(spec.url, spec.use_https_scheme);
  // Every window starts with its own document id. page_gone() replaces it each time the page goes
  // away.
  s.document = new_document_id();
  s.visible = spec.visible;
  s.maximized = spec.maximized;
  s.always_on_top = spec.always_on_top;
  s.menu = spec.menu;
  // Failures waiting for the next window built become this window's.
  for (auto it = next_failures_.begin(); it != next_failures_.end();) {
    if (it->first.first == "*") {
      next_failures_[{spec.label, it->first.second}] = std::move(it->second);
      it = next_failures_.erase(it);
    } else {
      ++it;
    }
  }
  // The window opens on the monitor that holds its position, else the primary.
  const Monitor* monitor = nullptr;
  // Without a monitor list, or with an empty one, monitor stays null: the scale is 1 and, unless a
  // position was given, outer keeps its default.
  if (monitors_ && !monitors_->empty()) {
    monitor = &monitors_->front();
    if (spec.position) {
      for (const auto& m : *monitors_) {
        // The given position is converted with each candidate monitor's own scale before the
        // bounds test. The first monitor that holds it wins.
        if (contains(m, to_physical(*spec.position, m.scale_factor))) {
          monitor = &m;
          break;
        }
      }
    }
  }
  s.scale = monitor ? monitor->scale_factor : 1.0;
  // Without inner_size the default size is used. It is converted at the chosen scale and then
  // raised to the minimum.
  s.inner = clamp_inner(s, to_physical(spec.inner_size.value_or(LogicalSize{kDefaultWidth, kDefaultHeight}), s.scale));
  auto f = frame(s);
  const PhysicalSize outer = grow(s.inner, f.width, f.height);
  if (spec.position) {
    s.outer = to_physical(*spec.position, s.scale);
  } else if (monitor) {
    // Centred in the work area (also the system's choice without a position).
    const auto spare = [](std::uint32_t room, std::uint32_t used) {
      // The difference is signed, so a window larger than the work area gets a negative offset and
      // overhangs on both sides. For example, room 1040 and used 1200 give -80.
      return (static_cast<std::int64_t>(room) - static_cast<std::int64_t>(used)) / 2;
    };
    s.outer = offset(monitor->work_position, spare(monitor->work_size.width, outer.width),
                     spare(monitor->work_size.height, outer.height));
  }
  // The new window takes focus only when it is both visible and focused, and every other window
  // then loses it. No Focused or Unfocused events are fired for this.
  if (spec.visible && spec.focused) {
    for (auto& [_, other] : windows_) other.focused = false;
    s.focused = true;
  }
  windows_.emplace(spec.label, std::move(s));
  order_.push_back(spec.label);
  record(spec.label, "create", spec.url.value);
  // The lock is released before report_menu(), which locks mu_ itself.
  lock.unlock();
  if (spec.menu) report_menu({{"action", "set_menu"}, {"window", spec.label}, {"menu", menu_to_json(*spec.menu)}});
  return Status{};
}

bool HeadlessWindowBackend::exists(const std::string& label) const {
  std::lock_guard lock(mu_);
  return windows_.count(label) != 0;
}

std::vector<std::string> HeadlessWindowBackend::labels() const {
  std::lock_guard lock(mu_);
  return order_;
}

// Locks, checks injected failures and existence, applies body to the window's State, and records
// the op with its detail. A failed check returns before anything is recorded. The detail
// expression is evaluated under the lock, after body has run.
#define QUORLIN_HEADLESS_OP(opname, detail, body)                 \
  {                                                               \
    std::lock_guard lock(mu_);                                    \
    if (auto st = check(label, opname); !st) return st;           \
    State& s = *find(label);                                      \
    (void)s;                                                      \
    body;                                                         \
    record(label, opname, detail);                                \
  }                                                               \
  return Status{};

Status HeadlessWindowBackend::show(const std::string& label) {
  QUORLIN_HEADLESS_OP("show", "", s.visible = true)
}
Status HeadlessWindowBackend::hide(const std::string& label) {
  // Hiding also drops focus, and show() does not bring focus back.
  QUORLIN_HEADLESS_OP("hide", "", { s.visible = false; s.focused = false; })
}
Status HeadlessWindowBackend::unminimize(const std::string& label) {
  QUORLIN_HEADLESS_OP("unminimize", "", s.minimized = false)
}
Status HeadlessWindowBackend::minimize(const std::string& label) {
  QUORLIN_HEADLESS_OP("minimize", "", { s.minimized = true; s.focused = false; })
}
Status HeadlessWindowBackend::set_focus(const std::string& label) {
  // Focus is cleared from every window first. If this one is hidden or minimized, no window ends
  // up focused.
  QUORLIN_HEADLESS_OP("set_focus", "", {
    for (auto& [_, other] : windows_) other.focused = false;
    s.focused = s.visible && !s.minimized;
  })
}
Status HeadlessWindowBackend::set_size(const std::string& label, const Size& size) {
  // Both logical and physical sizes are converted at the window's scale, then raised to the
  // minimum. The outer size follows from this plus the frame.
  QUORLIN_HEADLESS_OP("set_size", describe(size), s.inner = clamp_inner(s, to_physical(size, s.scale)))
}
Status HeadlessWindowBackend::set_position(const std::string& label, const Position& position) {
  // The position sets the outer corner, which includes the frame. inner_position() is derived from
  // it.
  QUORLIN_HEADLESS_OP("set_position", describe(position), s.outer = to_physical(position, s.scale))
}
Status HeadlessWindowBackend::set_always_on_top(const std::string& label, bool on) {
  QUORLIN_HEADLESS_OP("set_always_on_top", on ? "true" : "false", s.always_on_top = on)
}
Status HeadlessWindowBackend::set_title(const std::string& label, const std::string& title) {
  QUORLIN_HEADLESS_OP("set_title", title, s.spec.title = title)
}
Status HeadlessWindowBackend::eval(const std::string& label, const std::string& script) {
  // The script is only logged, not run.
  QUORLIN_HEADLESS_OP("eval", "", scripts_.add({label, script}, label.size() + script.size()))
}
Status HeadlessWindowBackend::navigate(const std::string& label, const WebviewUrl& url) {
  // The macro contains return statements, so it is wrapped in a lambda. That lets page_gone() run
  // after the lock is released, carrying the document the old page had.
  if (auto st = [&]() -> Status {
        QUORLIN_HEADLESS_OP("navigate", url.value, s.url = page_url(url, s.spec.use_https_scheme))
      }();
      !st) {
    return st;
  }
  page_gone(label);
  return Status{};
}
Status HeadlessWindowBackend::reload(const std::string& label) {
  if (auto st = [&]() -> Status { QUORLIN_HEADLESS_OP("reload", "", {}) }(); !st) return st;
  page_gone(label);
  return Status{};
}
Status HeadlessWindowBackend::reload_page(const std::string& label, const std::string& script) {
  // This is logged as an eval of the script, followed by a page reload.
  if (auto st = eval(label, script); !st) return st;
  page_gone(label);
  return Status{};
}
Status HeadlessWindowBackend::open_devtools(const std::string& label) {
  // Devtools open only when the window's spec allows them; otherwise the flag is set to false.
  QUORLIN_HEADLESS_OP("open_devtools", "", s.devtools_open = s.spec.devtools)
}
#undef QUORLIN_HEADLESS_OP

// The close goes through user_close(), so a CloseRequested handler can prevent it just as it can a
// user's close. The op is recorded even when the close is then prevented.
Status HeadlessWindowBackend::close(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (auto st = check(label, "close"); !st) return st;
    record(label, "close");
  }
  return user_close(label);
}

// Unlike close(), this skips CloseRequested, so it cannot be prevented.
Status HeadlessWindowBackend::destroy(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (auto st = check(label, "destroy"); !st) return st;
    record(label, "destroy");
  }
  return destroy_locked_then_notify(label);
}

// The lock was released after the caller's check, so the window may already be gone; then this
// fails with "window not found". Destroyed carries the last document id. on_last_window_closed
// follows only when this erase emptied the map.
Status HeadlessWindowBackend::destroy_locked_then_notify(const std::string& label) {
  bool last;
  WindowSystemHost* host;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    e.document = it->second.document;
    windows_.erase(it);
    std::erase(order_, label);
    last = windows_.empty();
    host = host_;
  }
  fire(label, e);
  if (last && host) host->on_last_window_closed();
  return Status{};
}

// check() guarantees the window exists. A failed check becomes a failed Result with the same error
// text.
#define QUORLIN_HEADLESS_QUERY(type, opname, expr)              \
  {                                                             \
    std::lock_guard lock(mu_);                                  \
    if (auto st = check(label, opname); !st) return fail(st.error()); \
    const State& s = *find(label);                              \
    return type(expr);                                          \
  }

Result<PhysicalPosition> HeadlessWindowBackend::outer_position(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(PhysicalPosition, "outer_position", s.outer)
}
Result<PhysicalPosition> HeadlessWindowBackend::inner_position(const std::string& label) const {
  // Without decorations the inner and outer corners coincide. With them, the inner corner is
  // shifted right by one border and down by the title bar, each converted at the window's scale.
  QUORLIN_HEADLESS_QUERY(PhysicalPosition, "inner_position",
                         s.spec.decorations
                             ? offset(s.outer, to_physical(LogicalPosition{kBorder, 0}, s.scale).x,
                                      to_physical(LogicalPosition{0, kTitleBar}, s.scale).y)
                             : s.outer)
}
Result<PhysicalSize> HeadlessWindowBackend::outer_size(const std::string& label) const {
  // The outer size is the inner size grown by the frame from frame(), which is nothing for
  // undecorated windows.
  QUORLIN_HEADLESS_QUERY(PhysicalSize, "outer_size",
                         grow(s.inner, frame(s).width, frame(s).height))
}
Result<PhysicalSize> HeadlessWindowBackend::inner_size(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(PhysicalSize, "inner_size", s.inner)
}
Result<double> HeadlessWindowBackend::scale_factor(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(double, "scale_factor", s.scale)
}
Result<bool> HeadlessWindowBackend::is_visible(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(bool, "is_visible", s.visible)
}
Result<bool> HeadlessWindowBackend::is_minimized(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(bool, "is_minimized", s.minimized)
}
Result<bool> HeadlessWindowBackend::is_maximized(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(bool, "is_maximized", s.maximized)
}
Result<bool> HeadlessWindowBackend::is_focused(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(bool, "is_focused", s.focused)
}
Result<std::string> HeadlessWindowBackend::url(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(std::string, "url", s.url.text())
}
// shown_page and shown_document use the "url" failure key too, so one injected "url" failure makes
// all three queries fail.
Result<PageUrl> HeadlessWindowBackend::shown_page(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(PageUrl, "url", s.url)
}
Result<HeadlessWindowBackend::ShownDocument> HeadlessWindowBackend::shown_document(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(ShownDocument, "url", (ShownDocument{s.url, s.document}))
}
Result<WindowTraits> HeadlessWindowBackend::traits(const std::string& label) const {
  QUORLIN_HEADLESS_QUERY(WindowTraits, "traits",
                         (WindowTraits{s.spec.title, s.always_on_top, s.spec.decorations, s.spec.resizable,
                                       s.spec.maximizable, true, true, true, false, s.spec.theme}))
}
#undef QUORLIN_HEADLESS_QUERY

Result<std::vector<Monitor>> HeadlessWindowBackend::monitors() const {
  std::lock_guard lock(mu_);
  // Only a persistent failure under "*" and "monitors" applies here; label-specific and one-shot
  // failures do not. A list unset by set_monitors(nullopt) fails, while an empty list succeeds
  // with no monitors.
  if (failures_.count({"*", "monitors"}) || !monitors_) return fail("the monitor list cannot be read");
  return *monitors_;
}

Result<std::optional<Monitor>> HeadlessWindowBackend::primary_monitor() const {
  std::lock_guard lock(mu_);
  if (failures_.count({"*", "monitors"}) || !monitors_) return fail("the monitor list cannot be read");
  // An empty list gives no primary monitor rather than a failure.
  if (monitors_->empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitors_->front()};
}

Result<std::optional<Monitor>> HeadlessWindowBackend::current_monitor(const std::string& label) const {
  std::lock_guard lock(mu_);
  if (auto st = check(label, "current_monitor"); !st) return fail(st.error());
  if (!monitors_) return fail("the monitor list cannot be read");
  const State& s = *find(label);
  for (const auto& m : *monitors_) {
    // This is the first monitor, in list order, that holds the outer corner. A window whose corner
    // lies outside every monitor has none.
    if (contains(m, s.outer)) return std::optional<Monitor>{m};
  }
  return std::optional<Monitor>{};
}

Status HeadlessWindowBackend::set_menu(const std::string& label, std::optional<Menu> menu) {
  OrderedJson line;
  {
    std::lock_guard lock(mu_);
    if (auto st = check(label, "set_menu"); !st) return st;
    record(label, "set_menu", menu ? menu->id : "none");
    // The JSON is built before the menu is moved into the window's state, and it is reported after
    // the lock is released.
    line = {{"action", "set_menu"}, {"window", label}, {"menu", menu ? menu_to_json(*menu) : OrderedJson(nullptr)}};
    find(label)->menu = std::move(menu);
  }
  report_menu(std::move(line));
  return Status{};
}

Status HeadlessWindowBackend::set_app_menu(std::optional<Menu> menu) {
  OrderedJson line;
  {
    std::lock_guard lock(mu_);
    // Only a persistent "*" failure applies, because there is no window label. The op is recorded
    // with an empty label.
    if (auto it = failures_.find({"*", "set_app_menu"}); it != failures_.end()) return fail(it->second);
    record("", "set_app_menu", menu ? menu->id : "none");
    line = {{"action", "set_app_menu"}, {"menu", menu ? menu_to_json(*menu) : OrderedJson(nullptr)}};
    // Every window without a menu of its own shows the application menu,
    // also those opened later.
    app_menu_ = std::move(menu);
  }
  report_menu(std::move(line));
  return Status{};
}

Result<std::optional<Menu>> HeadlessWindowBackend::menu(const std::string& label) const {
  std::lock_guard lock(mu_);
  if (auto st = check(label, "menu"); !st) return fail(st.error());
  const State& s = *find(label);
  // A window's own menu wins; without one, the application menu is returned, which may also be
  // empty.
  return s.menu ? s.menu : app_menu_;
}

Status HeadlessWindowBackend::popup_menu(const std::string& label, const Menu& menu, LogicalPosition at) {
  OrderedJson line;
  {
    std::lock_guard lock(mu_);
    if (auto st = check(label, "popup_menu"); !st) return st;
    record(label, "popup_menu", fmt::format("{} at {},{}", menu.id, at.x, at.y));
    popups_.add({label, menu.id, at}, label.size() + menu.id.size());
    line = {{"action", "popup"}, {"window", label}, {"x", at.x}, {"y", at.y}, {"menu", menu_to_json(menu)}};
  }
  report_menu(std::move(line));
  return Status{};
}

Status HeadlessWindowBackend::set_menu_bar_visible(const std::string& label, bool visible) {
  OrderedJson line;
  {
    std::lock_guard lock(mu_);
    if (auto st = check(label, "set_menu_bar_visible"); !st) return st;
    record(label, "set_menu_bar_visible", visible ? "true" : "false");
    find(label)->menu_bar_visible = visible;
    line = {{"action", "menu_bar"}, {"window", label}, {"visible", visible}};
  }
  report_menu(std::move(line));
  return Status{};
}

void HeadlessWindowBackend::set_reporter(std::function<void(const OrderedJson&)> reporter) {
  std::lock_guard lock(mu_);
  reporter_ = std::move(reporter);
}

void HeadlessWindowBackend::report_menu(OrderedJson what) const {
  std::function<void(const OrderedJson&)> reporter;
  {
    std::lock_guard lock(mu_);
    reporter = reporter_;
  }
  if (reporter) reporter(OrderedJson{{"menu", std::move(what)}});
}

namespace {
// Normal and check items match by id and return their enabled flag, so a disabled match ends the
// search with false. Submenus are searched only when enabled. Separators and predefined items
// never match.
bool has_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if ((item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) && item.id == id) {
      return item.enabled;
    }
    if (item.kind == MenuItem::Kind::Submenu && item.enabled && has_item(item.children, id)) return true;
  }
  return false;
}

const char* kind_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::Normal: return "item";
    case MenuItem::Kind::Check: return "check";
    case MenuItem::Kind::Separator: return "separator";
    case MenuItem::Kind::Submenu: return "submenu";
    case MenuItem::Kind::Predefined: return "predefined";
  }
  // This fallback covers values outside the listed kinds.
  return "item";
}

// Defaults are left out: an empty id, text or role, enabled true, and checked for any item that is
// not a check item. Submenus nest their children under "items".
OrderedJson items_to_json(const std::vector<MenuItem>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) {
    OrderedJson j;
    j["kind"] = kind_name(item.kind);
    if (!item.id.empty()) j["id"] = item.id;
    if (!item.text.empty()) j["text"] = item.text;
    if (item.accelerator) j["accelerator"] = *item.accelerator;
    if (!item.role.empty()) j["role"] = item.role;
    if (!item.enabled) j["enabled"] = false;
    if (item.kind == MenuItem::Kind::Check) j["checked"] = item.checked;
    if (item.kind == MenuItem::Kind::Submenu) j["items"] = items_to_json(item.children);
    out.push_back(std::move(j));
  }
  return out;
}
}  // namespace

OrderedJson menu_to_json(const Menu& menu) {
  OrderedJson out;
  out["id"] = menu.id;
  out["items"] = items_to_json(menu.items);
  return out;
}

// Picks an item from the menu the window shows, its own or the application's. This fails when the
// window is missing, shows no menu, or the id is absent or disabled. Injected failures do not
// apply, nothing is recorded, and the host receives only the id.
Status HeadlessWindowBackend::user_choose_menu_item(const std::string& label, const std::string& id) {
  WindowSystemHost* host;
  {
    std::lock_guard lock(mu_);
    const State* s = find(label);
    if (!s) return fail("window not found");
    const std::optional<Menu>& shown = s->menu ? s->menu : app_menu_;
    if (!shown) return fail(fmt::format("the window `{}` shows no menu", label));
    if (!has_item(shown->items, id)) return fail(fmt::format("the menu of `{}` has no item `{}`", label, id));
    host = host_;
  }
  if (host) host->on_menu_event(MenuEvent{id});
  return Status{};
}

// The event is only logged with its payload, not delivered to a page.
Status HeadlessWindowBackend::deliver_event(const std::string& label, const std::string& event,
                                            const std::string& payload_json) {
  std::lock_guard lock(mu_);
  if (auto st = check(label, "deliver_event"); !st) return st;
  delivered_.add({label, event, payload_json}, label.size() + event.size() + payload_json.size());
  return Status{};
}

void HeadlessWindowBackend::inject_failure(const std::string& label, const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  failures_[{label, op}] = text;
}

void HeadlessWindowBackend::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
  // Both persistent and one-shot failures are cleared.
  next_failures_.clear();
}

void HeadlessWindowBackend::fail_next(const std::string& label, const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  // The failure applies once, to the next matching op. With label "*", create consumes it, or the
  // next window created takes it over for the same op.
  next_failures_[{label, op}] = text;
}

// Windows are listed in creation order. menu is "own", "app", or left unset when the window shows
// no menu.
std::vector<HeadlessWindowBackend::WindowInfo> HeadlessWindowBackend::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<WindowInfo> out;
  for (const auto& label : order_) {
    const State& s = *find(label);
    WindowInfo w;
    w.label = label;
    w.url = s.url.text();
    w.title = s.spec.title;
    w.visible = s.visible;
    w.minimized = s.minimized;
    w.focused = s.focused;
    w.always_on_top = s.always_on_top;
    w.decorations = s.spec.decorations;
    w.transparent = s.spec.transparent;
    w.skip_taskbar = s.spec.skip_taskbar;
    w.resizable = s.spec.resizable;
    w.scale = s.scale;
    w.outer = s.outer;
    w.inner = s.inner;
    if (s.spec.min_inner_size) w.min_inner = to_physical(*s.spec.min_inner_size, s.scale);
    if (s.menu) {
      w.menu = "own";
    } else if (app_menu_) {
      w.menu = "app";
    }
    w.parent = s.spec.parent;
    out.push_back(std::move(w));
  }
  return out;
}

void HeadlessWindowBackend::set_monitors(std::optional<std::vector<Monitor>> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

// The logical inner size is kept across the change. For example, 800x600 at scale 1 becomes
// 1600x1200 at scale 2, before the minimum is applied. The outer position is unchanged. An unknown
// label is ignored and fires no event.
void HeadlessWindowBackend::set_window_scale(const std::string& label, double scale) {
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return;
    auto logical = to_logical(s->inner, s->scale);
    s->scale = scale;
    s->inner = clamp_inner(*s, to_physical(logical, scale));
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::ScaleFactorChanged;
  e.scale_factor = scale;
  fire(label, e);
}

// Playing the user, this ignores injected failures, records no op and fires Moved with the new
// outer corner.
Status HeadlessWindowBackend::user_move(const std::string& label, PhysicalPosition outer) {
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return fail("window not found");
    s->outer = outer;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::Moved;
  e.position = outer;
  fire(label, e);
  return Status{};
}

Status HeadlessWindowBackend::user_resize(const std::string& label, PhysicalSize inner) {
  PhysicalSize applied;
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return fail("window not found");
    // The event carries the size actually applied, so a request below the minimum is reported as
    // the minimum.
    s->inner = applied = clamp_inner(*s, inner);
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::Resized;
  e.size = applied;
  fire(label, e);
  return Status{};
}

// CloseRequested carries a shared CloseRequest that a handler can mark as prevented during fire().
// Otherwise the window is destroyed, which fails if a handler already destroyed it.
Status HeadlessWindowBackend::user_close(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (!find(label)) return fail("window not found");
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  e.close = std::make_shared<CloseRequest>();
  fire(label, e);
  if (e.close->prevented()) return Status{};
  return destroy_locked_then_notify(label);
}

// Unlike the other user_* methods, this fires no event.
Status HeadlessWindowBackend::user_minimize(const std::string& label) {
  std::lock_guard lock(mu_);
  State* s = find(label);
  if (!s) return fail("window not found");
  s->minimized = true;
  s->focused = false;
  return Status{};
}

// Visibility is not checked. Each window that lost focus gets Unfocused before this one gets
// Focused, and focusing an already focused window fires only Focused.
Status HeadlessWindowBackend::user_focus(const std::string& label) {
  std::vector<std::string> lost;
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return fail("window not found");
    for (auto& [other_label, other] : windows_) {
      if (other.focused && other_label != label) lost.push_back(other_label);
      other.focused = false;
    }
    s->focused = true;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::Unfocused;
  for (const auto& l : lost) fire(l, e);
  e.kind = WindowEvent::Kind::Focused;
  fire(label, e);
  return Status{};
}

Status HeadlessWindowBackend::user_unfocus(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return fail("window not found");
    s->focused = false;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::Unfocused;
  fire(label, e);
  return Status{};
}

// The navigation filter is called without the lock, because it may call back into the backend. The
// window is then looked up again, since it may have closed in the meantime.
Status HeadlessWindowBackend::page_navigate(const std::string& label, std::string url) {
  std::function<bool(const std::string&)> filter;
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return fail("window not found");
    filter = s->spec.navigation_filter;
  }
  if (filter && !filter(url)) return fail("navigation cancelled");
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (!s) return fail("window not found");
    s->url = std::move(url);
  }
  page_gone(label);
  return Status{};
}

Status HeadlessWindowBackend::page_reload(const std::string& label) {
  if (!exists(label)) return fail("window not found");
  page_gone(label);
  return Status{};
}

Status HeadlessWindowBackend::page_crash(const std::string& label) {
  if (!exists(label)) return fail("window not found");
  page_gone(label);  // the web process ended
  // A handler may have closed the window meanwhile: then nothing loads.
  if (exists(label)) page_gone(label);  // its page loaded again
  return Status{};
}

// The window gets a fresh document id, and the event carries the old one, so each PageGone names
// the document whose page ended. Nothing happens if the window is gone.
void HeadlessWindowBackend::page_gone(const std::string& label) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::PageGone;
  {
    std::lock_guard lock(mu_);
    State* s = find(label);
    if (s == nullptr) return;
    e.document = std::exchange(s->document, new_document_id());
  }
  fire(label, e);
}

// No existence check is made; the event is fired for whatever label is given.
void HeadlessWindowBackend::calls_handed_over(const std::string& label, std::uint64_t document) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::CallsHandedOver;
  e.document = document;
  fire(label, e);
}

std::vector<HeadlessWindowBackend::OpRecord> HeadlessWindowBackend::ops() const {
  std::lock_guard lock(mu_);
  return ops_.list();
}
std::vector<HeadlessWindowBackend::DeliveredEvent> HeadlessWindowBackend::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_.list();
}
std::vector<HeadlessWindowBackend::ScriptRecord> HeadlessWindowBackend::scripts() const {
  std::lock_guard lock(mu_);
  return scripts_.list();
}
// Only the logs are cleared; windows, failures and menus stay as they are.
void HeadlessWindowBackend::clear_records() {
  std::lock_guard lock(mu_);
  ops_.clear();
  delivered_.clear();
  scripts_.clear();
  popups_.clear();
}
std::optional<WindowSpec> HeadlessWindowBackend::spec(const std::string& label) const {
  std::lock_guard lock(mu_);
  const State* s = find(label);
  return s ? std::optional<WindowSpec>(s->spec) : std::nullopt;
}
std::optional<Menu> HeadlessWindowBackend::window_menu(const std::string& label) const {
  std::lock_guard lock(mu_);
  const State* s = find(label);
  if (!s) return std::nullopt;
  // window_menu falls back to the application menu, while own_menu below does not.
  return s->menu ? s->menu : app_menu_;
}
std::optional<Menu> HeadlessWindowBackend::own_menu(const std::string& label) const {
  std::lock_guard lock(mu_);
  const State* s = find(label);
  return s ? s->menu : std::nullopt;
}
std::optional<bool> HeadlessWindowBackend::menu_bar_visible(const std::string& label) const {
  std::lock_guard lock(mu_);
  const State* s = find(label);
  return s ? std::optional<bool>(s->menu_bar_visible) : std::nullopt;
}
std::vector<HeadlessWindowBackend::PopupRecord> HeadlessWindowBackend::popups() const {
  std::lock_guard lock(mu_);
  return popups_.list();
}
std::optional<Menu> HeadlessWindowBackend::app_menu() const {
  std::lock_guard lock(mu_);
  return app_menu_;
}
bool HeadlessWindowBackend::devtools_open(const std::string& label) const {
  std::lock_guard lock(mu_);
  const State* s = find(label);
  return s && s->devtools_open;
}

}  // namespace quorlin::platform
