/*
 * Keeps tray icons as state in memory. create() checks the RGBA buffer, gives each icon an
 * increasing numeric id and keeps only a weak reference to it, so an icon drops out of icons()
 * once its owner releases it. One mutex guards the failures, the icon list, the id counter, the
 * reporter and every icon's state. Reports are sent only after that lock is released. Injected
 * failures make "create" or "set_title" fail until they are cleared. user_event plays the user by
 * handing a pointer event to the oldest live icon.
 */
#include "platform/headless/headless_tray.h"

#include <fmt/format.h>

namespace quorlin::platform {

class HeadlessTray::Icon final : public TrayIcon {
 public:
  Icon(HeadlessTray& tray, IconState state, std::function<void(const TrayIconEvent&)> on_event)
      : tray_(tray), state_(std::move(state)), on_event_(std::move(on_event)) {}
  const std::string& id() const override { return state_.id; }
  // The title changes under the tray's lock, but the report is sent after the block ends. report()
  // locks the same non-recursive mutex, so calling it inside the block would deadlock.
  Status set_title(const std::optional<std::string>& title) override {
    {
      std::lock_guard lock(tray_.mu_);
      if (auto st = tray_.check("set_title"); !st) return st;
      state_.title = title;
    }
    tray_.report({{"action", "set_title"}, {"id", state_.id}, {"title", title ? OrderedJson(*title) : OrderedJson(nullptr)}});
    return Status{};
  }
  IconState state() const {
    std::lock_guard lock(tray_.mu_);
    return state_;
  }
  void deliver(const TrayIconEvent& event) const {
    if (on_event_) on_event_(event);
  }

 private:
  HeadlessTray& tray_;
  IconState state_;  // guarded by tray_.mu_
  std::function<void(const TrayIconEvent&)> on_event_;
};

Status HeadlessTray::check(const std::string& op) const {
  // Failures found here are not erased, so one injected failure repeats on every call until
  // clear_failures().
  if (auto it = failures_.find(op); it != failures_.end()) return fail(it->second);
  return Status{};
}

void HeadlessTray::report(OrderedJson what) const {
  std::function<void(const OrderedJson&)> reporter;
  {
    std::lock_guard lock(mu_);
    reporter = reporter_;
  }
  // The reporter is copied under the lock and called without it, so the callback may call back
  // into the tray. Each report is wrapped as {"tray": ...}.
  if (reporter) reporter(OrderedJson{{"tray", std::move(what)}});
}

Result<std::shared_ptr<TrayIcon>> HeadlessTray::create(TrayIconSpec spec) {
  std::shared_ptr<Icon> icon;
  {
    std::lock_guard lock(mu_);
    if (auto st = check("create"); !st) return fail(st.error());
    // The product is taken in 64 bits, so large sides cannot wrap around. For example, a 16x16
    // icon needs 16*16*4 = 1024 bytes, and 1023 or 1025 bytes are rejected.
    const std::uint64_t expected = std::uint64_t{spec.icon.width} * spec.icon.height * 4;
    if (spec.icon.width == 0 || spec.icon.height == 0 || spec.icon.rgba.size() != expected) {
      return fail(fmt::format("invalid icon: {} bytes of RGBA for {}x{} pixels", spec.icon.rgba.size(),
                              spec.icon.width, spec.icon.height));
    }
    IconState state;
    // Ids run "1", "2", ... and are never reused, even after earlier icons have been dropped.
    state.id = fmt::format("{}", next_id_++);
    state.width = spec.icon.width;
    state.height = spec.icon.height;
    state.tooltip = spec.tooltip;
    state.title = spec.title;
    state.icon_as_template = spec.icon_as_template;
    state.has_menu = spec.menu.has_value();
    icon = std::make_shared<Icon>(*this, std::move(state), std::move(spec.on_event));
    // Expired entries are pruned on each create, so the list does not grow with icons their owners
    // have already released.
    std::erase_if(icons_, [](const auto& w) { return w.expired(); });
    icons_.push_back(icon);
  }
  // state() takes the lock again, so it is read only after the block above has released it.
  IconState s = icon->state();
  report({{"action", "create"},
          {"id", s.id},
          {"icon", {{"width", s.width}, {"height", s.height}}},
          {"tooltip", s.tooltip ? OrderedJson(*s.tooltip) : OrderedJson(nullptr)},
          {"title", s.title ? OrderedJson(*s.title) : OrderedJson(nullptr)},
          {"template", s.icon_as_template},
          {"menu", s.has_menu}});
  return std::shared_ptr<TrayIcon>(icon);
}

void HeadlessTray::inject_failure(const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  failures_[op] = text;
}

void HeadlessTray::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void HeadlessTray::set_reporter(std::function<void(const OrderedJson&)> reporter) {
  std::lock_guard lock(mu_);
  reporter_ = std::move(reporter);
}

std::vector<HeadlessTray::IconState> HeadlessTray::icons() const {
  std::vector<std::shared_ptr<Icon>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : icons_) {
      if (auto icon = w.lock()) live.push_back(std::move(icon));
    }
  }
  std::vector<IconState> out;
  for (const auto& icon : live) out.push_back(icon->state());
  return out;
}

Status HeadlessTray::user_event(TrayIconEvent event) {
  std::shared_ptr<Icon> target;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : icons_) {
      // push_back appends, so the first live entry is the oldest icon that is still alive.
      if ((target = w.lock())) break;
    }
  }
  if (!target) return fail("there is no tray icon");
  event.id = target->id();
  // The handler runs outside the lock, so it may create icons or change titles itself.
  target->deliver(event);
  return Status{};
}

}  // namespace quorlin::platform
