/*
 * Implements the application core and the handles over it. AppCore owns the options, runtime,
 * store registry, managed state, facilities, listeners and handlers under one mutex, and is the
 * window backend's host, receiving window, menu and asset callbacks. AppHandle and Window share
 * the core; they copy a handler or list out under the lock and call it after releasing it, so a
 * callback may call back into the handle. Backend queries go through loop_.call and return its
 * result, while window operations called off the main thread are posted.
 */
#include "platform/app.h"

#include <fmt/format.h>

#include "platform/origin.h"
#include "platform/store.h"

namespace quorlin::platform {

namespace {
// Error that Window::op returns for a label not recorded open.
constexpr const char* kWindowGone = "window not found";

bool default_local_page(const std::string& url) {
  for (std::string_view prefix : {"http://quorlin-app.localhost/", "https://quorlin-app.localhost/", "quorlin-app://localhost/"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}
}  // namespace

// ---- AppCore ----

std::shared_ptr<AppCore> AppCore::create(AppOptions options, Clock& clock, EventLoop& loop,
                                         WindowBackend& backend, AppObserver observer) {
  // The core is owned by a shared_ptr before the backend can call it, because on_window_event uses
  // shared_from_this.
  auto core = std::shared_ptr<AppCore>(new AppCore(std::move(options), clock, loop, backend, std::move(observer)));
  backend.set_host(core.get());
  return core;
}

AppCore::AppCore(AppOptions options, Clock& clock, EventLoop& loop, WindowBackend& backend, AppObserver observer)
    : options_(std::move(options)), clock_(clock), loop_(loop), backend_(backend), observer_(std::move(observer)),
      runtime_(std::make_unique<Runtime>(clock)), stores_(std::make_unique<StoreRegistry>()) {}

AppCore::~AppCore() {
  // The backend loses its host first, so no backend callback reaches a core that is being
  // destroyed.
  backend_.set_host(nullptr);
  shutdown();
}

// Swaps the members into locals under the lock; the locals are destroyed on return, after the lock
// is released, so a destructor that calls back into the core does not try to take mu_ while it is
// held.
void AppCore::shutdown() {
  runtime_->shutdown();
  // Handlers, listeners and managed state often hold the application handle
  // themselves; dropping them here breaks those cycles.
  decltype(state_) state;
  decltype(facilities_) facilities;
  decltype(listeners_) listeners;
  decltype(window_listeners_) window_listeners;
  decltype(window_handlers_) window_handlers;
  // The five single handlers, held type-erased only to be dropped with the other locals.
  std::shared_ptr<void> handlers[5];
  {
    std::lock_guard lock(mu_);
    state.swap(state_);
    facilities.swap(facilities_);
    listeners.swap(listeners_);
    window_listeners.swap(window_listeners_);
    handlers[0] = std::move(menu_handler_);
    window_handlers.swap(window_handlers_);
    handlers[1] = std::move(command_handler_);
    handlers[2] = std::move(access_policy_);
    handlers[3] = std::move(local_page_rule_);
    handlers[4] = std::move(asset_handler_);
  }
}

// windows_ is a set of labels: recording an open label twice or closing an unknown one changes
// nothing.
void AppCore::record_window(const std::string& label, bool open) {
  std::lock_guard lock(mu_);
  if (open) {
    windows_.insert(label);
  } else {
    windows_.erase(label);
  }
}

// Two paths: names with the plugin: prefix pass the access policy and go to a facility, all others
// pass the local-page rule and go to the command handler.
void AppCore::invoke(CommandCall call) {
  const std::string name = call.name();
  if (name.rfind("plugin:", 0) == 0) {
    std::shared_ptr<std::function<bool(const std::string&, const WebviewInfo&)>> policy;
    {
      std::lock_guard lock(mu_);
      policy = access_policy_;
    }
    // With no access policy set, every plugin command is refused.
    if (!policy || !(*policy)(name, call.webview())) {
      call.reject(fmt::format("Command {} not allowed by ACL", name));
      return;
    }
    // For plugin:fs|read the rest is fs|read, the facility fs and its command read; a name without
    // a bar finds no facility and is not found.
    std::string rest = name.substr(7);
    auto bar = rest.find('|');
    std::shared_ptr<Facility> facility;
    if (bar != std::string::npos) facility = handle().facility(rest.substr(0, bar));
    // rest.substr(bar + 1) is evaluated only when a facility was found, which needs a bar.
    if (!facility || !facility->handle(rest.substr(bar + 1), call)) {
      call.reject(fmt::format("Command {} not found", name));
    }
    return;
  }
  std::shared_ptr<std::function<bool(const PageUrl&)>> local;
  std::shared_ptr<std::function<bool(const CommandCall&)>> handler;
  {
    std::lock_guard lock(mu_);
    local = local_page_rule_;
    handler = command_handler_;
  }
  // Without a rule, default_local_page judges the raw URL text.
  bool is_local = local ? (*local)(call.webview().url) : default_local_page(call.webview().url.text());
  if (!is_local) {
    call.reject(fmt::format("Command {} not allowed by ACL", name));
    return;
  }
  // A handler that returns false, or no handler, answers not found.
  if (!handler || !(*handler)(call)) {
    call.reject(fmt::format("Command {} not found", name));
  }
}

void AppCore::on_window_event(const std::string& label, const WindowEvent& event) {
  // A window closed leaves the backend's windows before it is destroyed,
  // and its label may be taken by a new window meanwhile: its Destroyed
  // then leaves the new window listed and its listeners in place.
  const bool gone = event.kind == WindowEvent::Kind::Destroyed && !backend_.exists(label);
  if (gone) record_window(label, false);
  decltype(window_handlers_) handlers;
  std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> own;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it, so a handler may register listeners or call into
    // the handle.
    handlers = window_handlers_;
    if (auto it = window_listeners_.find(label); it != window_listeners_.end()) {
      own = it->second;
      // Per-window listeners are dropped only when the window is really gone, not on a Destroyed
      // for a reused label.
      if (gone) window_listeners_.erase(it);
    }
  }
  // Per-window listeners run before the application-wide handlers.
  for (const auto& listener : own) (*listener)(event);
  for (const auto& handler : handlers) (*handler)(Window(shared_from_this(), label), event);
  // A close nobody prevented takes the window out of the open ones at once,
  // as the backend does (its label can be used again at once).
  if (event.kind == WindowEvent::Kind::CloseRequested && event.close && !event.close->prevented()) {
    record_window(label, false);
  }
}

void AppCore::on_menu_event(const MenuEvent& event) {
  std::shared_ptr<std::function<void(const AppHandle&, const MenuEvent&)>> handler;
  {
    std::lock_guard lock(mu_);
    handler = menu_handler_;
  }
  if (handler) (*handler)(handle(), event);
}

WindowSystemHost::AssetResponse AppCore::on_asset_request(const std::string& url) {
  std::shared_ptr<std::function<AssetResponse(const std::string&)>> handler;
  {
    std::lock_guard lock(mu_);
    handler = asset_handler_;
  }
  if (handler) return (*handler)(url);
  // With no asset handler, every request answers 404 with an empty text body.
  return AssetResponse{404, {}, "", "text/plain"};
}

// Closing the last window exits with status 0 through the observer.
void AppCore::on_last_window_closed() { handle().exit(0); }

// ---- AppHandle ----

const AppInfo& AppHandle::info() const { return core_->options_.info; }
const AppDirs& AppHandle::dirs() const { return core_->options_.dirs; }
bool AppHandle::log_to_stdout() const { return core_->options_.log_to_stdout; }
EventLoop& AppHandle::loop() const { return core_->loop_; }
Runtime& AppHandle::runtime() const { return *core_->runtime_; }
Clock& AppHandle::clock() const { return core_->clock_; }
StoreRegistry& AppHandle::stores() const { return *core_->stores_; }

void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mu_);
  // Managing a type again replaces its earlier value.
  core_->state_[type] = std::move(value);
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mu_);
  auto it = core_->state_.find(type);
  // Null when nothing of that type is managed.
  return it == core_->state_.end() ? nullptr : it->second;
}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  std::lock_guard lock(core_->mu_);
  // Only labels recorded open give a Window; the backend itself is not asked.
  if (!core_->windows_.count(label)) return std::nullopt;
  return Window(core_, label);
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->mu_);
  std::vector<Window> out;
  for (const auto& label : core_->windows_) out.emplace_back(core_, label);
  return out;
}

Result<Window> AppHandle::build_window(WindowSpec spec) const {
  auto core = core_;
  // Copied before spec is moved into the lambda, for the Window returned.
  std::string label = spec.label;
  // loop_.call runs the create on the loop and its result is unpacked below; the label is recorded
  // open only when create succeeds.
  auto built = core->loop_.call([core, spec = std::move(spec)]() -> Status {
    Status st = core->backend_.create(spec);
    if (st) core->record_window(spec.label, true);
    return st;
  });
  // `built` nests the build's own status inside the hand-over status.
  if (!built) return fail(built.error());
  if (!built.value()) return fail(built.value().error());
  return Window(core_, std::move(label));
}

Result<std::vector<Monitor>> AppHandle::monitors() const {
  auto core = core_;
  auto r = core->loop_.call([core] { return core->backend_.monitors(); });
  if (!r) return fail(r.error());
  return std::move(r.value());
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  auto core = core_;
  auto r = core->loop_.call([core] { return core->backend_.primary_monitor(); });
  if (!r) return fail(r.error());
  return std::move(r.value());
}

Status AppHandle::set_app_menu(std::optional<Menu> menu) const {
  auto core = core_;
  auto r = core->loop_.call([core, menu = std::move(menu)] { return core->backend_.set_app_menu(menu); });
  if (!r) return fail(r.error());
  return r.value();
}

Status AppHandle::emit(const std::string& event, OrderedJson payload) const {
  std::vector<std::shared_ptr<std::function<void(const OrderedJson&)>>> handlers;
  std::vector<std::string> labels;
  {
    std::lock_guard lock(core_->mu_);
    for (const auto& l : core_->listeners_) {
      if (l.event == event) handlers.push_back(l.handler);
    }
    labels.assign(core_->windows_.begin(), core_->windows_.end());
  }
  // The observer sees the event with no target window.
  if (core_->observer_.on_emit) core_->observer_.on_emit(event, std::nullopt, payload);
  // The payload is serialized once and the text copied into each window's task.
  std::string text = payload.dump();
  auto core = core_;
  for (const auto& label : labels) {
    core->loop_.run_or_post([core, label, event, text] {
      // A window closed between taking the labels and delivery is skipped; delivery errors are
      // ignored.
      if (core->backend_.exists(label)) (void)core->backend_.deliver_event(label, event, text);
    });
  }
  // Application listeners run in the calling thread, with the payload itself.
  for (const auto& h : handlers) (*h)(payload);
  // Success whatever delivery did.
  return Status{};
}

Status AppHandle::emit_to(const std::string& label, const std::string& event, OrderedJson payload) const {
  if (core_->observer_.on_emit) core_->observer_.on_emit(event, label, payload);
  std::string text = payload.dump();
  auto core = core_;
  // Queued even for a label not open; the exists check at delivery drops it then.
  core->loop_.run_or_post([core, label, event, text] {
    if (core->backend_.exists(label)) (void)core->backend_.deliver_event(label, event, text);
  });
  return Status{};
}

ListenerId AppHandle::listen(const std::string& event, std::function<void(const OrderedJson&)> handler) const {
  std::lock_guard lock(core_->mu_);
  // Ids count up from next_listener_ and are not reused.
  ListenerId id = core_->next_listener_++;
  core_->listeners_.push_back(
      {id, event, std::make_shared<std::function<void(const OrderedJson&)>>(std::move(handler))});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mu_);
  // An unknown id removes nothing.
  std::erase_if(core_->listeners_, [id](const auto& l) { return l.id == id; });
}

void AppHandle::on_menu_event(std::function<void(const AppHandle&, const MenuEvent&)> handler) const {
  std::lock_guard lock(core_->mu_);
  // Replaces any earlier menu handler; only one is kept.
  core_->menu_handler_ = std::make_shared<std::function<void(const AppHandle&, const MenuEvent&)>>(std::move(handler));
}

void AppHandle::on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) const {
  std::lock_guard lock(core_->mu_);
  // Window handlers accumulate; none is ever removed except by shutdown.
  core_->window_handlers_.push_back(
      std::make_shared<std::function<void(const Window&, const WindowEvent&)>>(std::move(handler)));
}

void AppHandle::register_facility(std::shared_ptr<Facility> facility) const {
  {
    std::lock_guard lock(core_->mu_);
    core_->facilities_.push_back(facility);
  }
  // setup runs after the lock is released, so a facility's setup may call back into the handle;
  // the facility is already findable by name.
  facility->setup(*this);
}

std::shared_ptr<Facility> AppHandle::facility(const std::string& name) const {
  std::lock_guard lock(core_->mu_);
  for (const auto& f : core_->facilities_) {
    // With duplicate names, the first registered wins.
    if (f->name() == name) return f;
  }
  return nullptr;
}

std::vector<std::string> AppHandle::facility_names() const {
  std::lock_guard lock(core_->mu_);
  std::vector<std::string> names;
  for (const auto& f : core_->facilities_) names.push_back(f->name());
  return names;
}

void AppHandle::set_command_handler(std::function<bool(const CommandCall&)> handler) const {
  std::lock_guard lock(core_->mu_);
  core_->command_handler_ = std::make_shared<std::function<bool(const CommandCall&)>>(std::move(handler));
}

void AppHandle::set_access_policy(std::function<bool(const std::string&, const WebviewInfo&)> policy) const {
  std::lock_guard lock(core_->mu_);
  core_->access_policy_ =
      std::make_shared<std::function<bool(const std::string&, const WebviewInfo&)>>(std::move(policy));
}

Result<bool> AppHandle::is_granted(const std::string& key, const WebviewInfo& webview) const {
  std::shared_ptr<std::function<bool(const std::string&, const WebviewInfo&)>> policy;
  {
    std::lock_guard lock(core_->mu_);
    policy = core_->access_policy_;
  }
  // An unset policy is an error, not a refusal.
  if (!policy) return fail("the access control is not set up");
  return (*policy)(key, webview);
}

void AppHandle::set_local_page_rule(std::function<bool(const PageUrl&)> rule) const {
  std::lock_guard lock(core_->mu_);
  core_->local_page_rule_ = std::make_shared<std::function<bool(const PageUrl&)>>(std::move(rule));
}

void AppHandle::set_asset_handler(std::function<WindowSystemHost::AssetResponse(const std::string&)> handler) const {
  std::lock_guard lock(core_->mu_);
  core_->asset_handler_ =
      std::make_shared<std::function<WindowSystemHost::AssetResponse(const std::string&)>>(std::move(handler));
}

void AppHandle::invoke(CommandCall call) const {
  auto core = core_;
  // Calls are delivered on the main thread, as a web view delivers them.
  core->loop_.run_or_post([core, call = std::move(call)]() mutable { core->invoke(std::move(call)); });
}

void AppHandle::exit(int code) const {
  // Only the observer acts; with no on_exit set, exit does nothing.
  if (core_->observer_.on_exit) core_->observer_.on_exit(code, false);
}

void AppHandle::restart() const {
  // Same as exit, with status 0 and the restart flag set.
  if (core_->observer_.on_exit) core_->observer_.on_exit(0, true);
}

// ---- Window ----

AppHandle Window::app() const { return AppHandle(core_); }

Status Window::op(std::function<Status(WindowBackend&)> f) const {
  auto core = core_;
  auto label = label_;
  // On the main thread the backend is called directly and its own status returned.
  if (core->loop_.is_main_thread()) return f(core->backend_);
  {
    std::lock_guard lock(core->mu_);
    // Off the main thread the label must be recorded open, checked under the lock.
    if (!core->windows_.count(label)) return fail(kWindowGone);
  }
  // The posted operation's own status is discarded; success here means only that it was queued.
  if (!core->loop_.post([core, f = std::move(f)] { (void)f(core->backend_); })) return fail(kEventLoopClosed);
  return Status{};
}

// Each operation captures its arguments by value and the label as l, so the posted task owns
// copies.
#define QUORLIN_WINDOW_OP(name, call) \
  Status Window::name const { return op([=, l = label_](WindowBackend& b) { return b.call; }); }

// close and destroy take this path too; their effect on windows_ arrives through on_window_event.
QUORLIN_WINDOW_OP(show(), show(l))
QUORLIN_WINDOW_OP(hide(), hide(l))
QUORLIN_WINDOW_OP(unminimize(), unminimize(l))
QUORLIN_WINDOW_OP(minimize(), minimize(l))
QUORLIN_WINDOW_OP(set_focus(), set_focus(l))
QUORLIN_WINDOW_OP(set_size(Size size), set_size(l, size))
QUORLIN_WINDOW_OP(set_position(Position position), set_position(l, position))
QUORLIN_WINDOW_OP(set_always_on_top(bool on), set_always_on_top(l, on))
QUORLIN_WINDOW_OP(set_title(std::string title), set_title(l, title))
QUORLIN_WINDOW_OP(set_menu(std::optional<Menu> menu), set_menu(l, menu))
QUORLIN_WINDOW_OP(popup_menu(Menu menu, LogicalPosition at), popup_menu(l, menu, at))
QUORLIN_WINDOW_OP(set_menu_bar_visible(bool visible), set_menu_bar_visible(l, visible))
QUORLIN_WINDOW_OP(eval(std::string script), eval(l, script))
QUORLIN_WINDOW_OP(navigate(WebviewUrl url), navigate(l, url))
QUORLIN_WINDOW_OP(reload(), reload(l))
QUORLIN_WINDOW_OP(reload_page(std::string script), reload_page(l, script))
QUORLIN_WINDOW_OP(open_devtools(), open_devtools(l))
QUORLIN_WINDOW_OP(close(), close(l))
QUORLIN_WINDOW_OP(destroy(), destroy(l))
#undef QUORLIN_WINDOW_OP

#define QUORLIN_WINDOW_QUERY(type, name)                                         \
  Result<type> Window::name() const {                                            \
    auto core = core_;                                                           \
    auto r = core->loop_.call([core, l = label_] { return core->backend_.name(l); }); \
    if (!r) return fail(r.error());                                              \
    return std::move(r.value());                                                 \
  }

QUORLIN_WINDOW_QUERY(PhysicalPosition, outer_position)
QUORLIN_WINDOW_QUERY(PhysicalPosition, inner_position)
QUORLIN_WINDOW_QUERY(PhysicalSize, outer_size)
QUORLIN_WINDOW_QUERY(PhysicalSize, inner_size)
QUORLIN_WINDOW_QUERY(double, scale_factor)
QUORLIN_WINDOW_QUERY(bool, is_visible)
QUORLIN_WINDOW_QUERY(bool, is_minimized)
QUORLIN_WINDOW_QUERY(bool, is_maximized)
QUORLIN_WINDOW_QUERY(bool, is_focused)
QUORLIN_WINDOW_QUERY(std::string, url)
QUORLIN_WINDOW_QUERY(PageUrl, shown_page)
QUORLIN_WINDOW_QUERY(std::optional<Monitor>, current_monitor)
QUORLIN_WINDOW_QUERY(WindowTraits, traits)
QUORLIN_WINDOW_QUERY(std::optional<Menu>, menu)
#undef QUORLIN_WINDOW_QUERY

Status Window::emit(const std::string& event, OrderedJson payload) const {
  // Reaches only this window, through emit_to, and not the application listeners.
  return AppHandle(core_).emit_to(label_, event, std::move(payload));
}

void Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  std::lock_guard lock(core_->mu_);
  // Listeners are kept per label, even for a label not open, and dropped by on_window_event once
  // the window is gone.
  core_->window_listeners_[label_].push_back(
      std::make_shared<std::function<void(const WindowEvent&)>>(std::move(handler)));
}

}  // namespace quorlin::platform
