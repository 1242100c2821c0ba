// "window" and "webview": the calling page's window (or another by label) on
// the Window interface. Calls arrive on the main thread, where window
// operations run at once and report their own result.
#include <fmt/format.h>

#include "lib/facilities/all.h"

namespace quorlin::shell::facilities {

namespace {

using platform::Window;

// Resolves the window named by the call's label argument. An unknown label is refused with the
// label in the message, so every handler that goes through it fails the same way for a missing
// window.
Window window_of(const platform::AppHandle& app, const Args& a) {
  std::string label = a.label();
  auto w = app.get_window(label);
  if (!w) refuse(fmt::format("window not found: {}", label));
  return *w;
}

// Unwraps a Result and refuses the call with its error text when it failed, so a failing Window
// getter becomes the call's refusal instead of a value.
template <class T>
T must(Result<T> r) {
  if (!r) refuse(std::move(r).error());
  return std::move(r.value());
}
// A window operation answers JSON null on success; a failed Status refuses the call with its
// error.
OrderedJson done(Status st) {
  if (!st) refuse(st.error());
  return nullptr;
}

// Positions are sent as {"x","y"} and sizes as {"width","height"}, the same shapes monitor_json
// nests for a monitor and its work area.
OrderedJson position_json(platform::PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
OrderedJson size_json(platform::PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
// The work area nests work_position and work_size in the same position and size shapes as the
// monitor's full bounds.
OrderedJson monitor_json(const platform::Monitor& m) {
  return {{"name", m.name},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}
// An absent monitor answers JSON null rather than a refusal, so current_monitor and
// primary_monitor give null when there is none.
OrderedJson monitor_json(const std::optional<platform::Monitor>& m) { return m ? monitor_json(*m) : OrderedJson(); }

// {"type": "Logical"|"Physical", ...} as the page's dpi classes send it.
const Json& typed(const Args& a, const char* member_a, const char* member_b, bool& logical) {
  const Json& v = a.object("value");
  auto type = v.find("type");
  // A member counts only when it is present and numeric, so
  // {"type":"Logical","width":800,"height":"600"} is invalid because height is a string.
  auto has = [&](const char* m) { return v.contains(m) && v[m].is_number(); };
  if (type == v.end() || !type->is_string() || (*type != "Logical" && *type != "Physical") || !has(member_a) ||
      !has(member_b)) {
    a.invalid("value", fmt::format("expected {{\"type\": \"Logical\"|\"Physical\", \"{}\", \"{}\"}}", member_a, member_b));
  }
  // The kind goes back through the out-parameter, and the returned object lets callers read the
  // two members already checked to be numbers.
  logical = *type == "Logical";
  return v;
}

std::int32_t to_i32(const Args& a, double v) {
  // The negated range test also rejects NaN, which fails both comparisons. For example, 3e9 is
  // above INT32_MAX (2147483647) and is refused before the cast.
  if (!(v >= INT32_MIN && v <= INT32_MAX)) a.invalid("value", "out of range");
  return static_cast<std::int32_t>(v);
}

class WindowFacility final : public TableFacility {
 public:
  // ask wraps a getter on the resolved window, and its result becomes the answer. act wraps a
  // no-argument Window operation, whose Status becomes null or a refusal.
  WindowFacility() : TableFacility("window") {
    auto ask = [this](const char* name, auto f) {
      on(name, [this, f](const Args& a) { return OrderedJson(f(window_of(app(), a))); });
    };
    auto act = [this](const char* name, Status (Window::*op)() const) {
      on(name, [this, op](const Args& a) { return done((window_of(app(), a).*op)()); });
    };
    // Needs no label: it answers the labels of all windows the app reports, in that order.
    on("get_all_windows", [this](const Args&) {
      OrderedJson out = OrderedJson::array();
      for (const auto& w : app().windows()) out.push_back(w.label());
      return out;
    });
    act("close", &Window::close);
    act("destroy", &Window::destroy);
    act("show", &Window::show);
    act("set_focus", &Window::set_focus);
    act("unminimize", &Window::unminimize);
    ask("inner_position", [](const Window& w) { return position_json(must(w.inner_position())); });
    ask("outer_position", [](const Window& w) { return position_json(must(w.outer_position())); });
    ask("inner_size", [](const Window& w) { return size_json(must(w.inner_size())); });
    ask("outer_size", [](const Window& w) { return size_json(must(w.outer_size())); });
    ask("scale_factor", [](const Window& w) { return OrderedJson(must(w.scale_factor())); });
    ask("is_focused", [](const Window& w) { return OrderedJson(must(w.is_focused())); });
    ask("is_maximized", [](const Window& w) { return OrderedJson(must(w.is_maximized())); });
    ask("is_minimized", [](const Window& w) { return OrderedJson(must(w.is_minimized())); });
    ask("is_visible", [](const Window& w) { return OrderedJson(must(w.is_visible())); });
    ask("current_monitor", [](const Window& w) { return monitor_json(must(w.current_monitor())); });
    on("available_monitors", [this](const Args&) {
      OrderedJson out = OrderedJson::array();
      for (const auto& m : must(app().monitors())) out.push_back(monitor_json(m));
      return out;
    });
    on("primary_monitor", [this](const Args&) { return monitor_json(must(app().primary_monitor())); });
    // A point lies on a monitor when it is in [x, x+width) and [y, y+height), so the right and
    // bottom edges belong to the neighbour. A monitor at (0,0) that is 1920 wide holds x=1919 but
    // not x=1920. The first match in monitor order wins, and a point on no monitor answers null.
    on("monitor_from_point", [this](const Args& a) {
      double x = a.number("x"), y = a.number("y");
      for (const auto& m : must(app().monitors())) {
        if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
            y < m.position.y + static_cast<double>(m.size.height)) {
          return monitor_json(m);
        }
      }
      return OrderedJson();
    });
    on("set_size", [this](const Args& a) {
      bool logical = false;
      const Json& v = typed(a, "width", "height", logical);
      double w = v["width"].get<double>(), h = v["height"].get<double>();
      // Both dimensions must be within 0..1e6 before a physical size truncates them to uint32, and
      // the negated form also refuses NaN.
      if (!(w >= 0 && h >= 0 && w <= 1e6 && h <= 1e6)) a.invalid("value", "out of range");
      // Logical sizes keep their doubles. Physical ones truncate toward zero, so 800.7 becomes
      // 800.
      platform::Size size = logical ? platform::Size(platform::LogicalSize{w, h})
                                    : platform::Size(platform::PhysicalSize{static_cast<std::uint32_t>(w),
                                                                            static_cast<std::uint32_t>(h)});
      return done(window_of(app(), a).set_size(size));
    });
    on("set_position", [this](const Args& a) {
      bool logical = false;
      const Json& v = typed(a, "x", "y", logical);
      double x = v["x"].get<double>(), y = v["y"].get<double>();
      // Only physical coordinates go through to_i32's int32 check; logical ones pass as doubles
      // unchecked.
      platform::Position pos = logical ? platform::Position(platform::LogicalPosition{x, y})
                                       : platform::Position(platform::PhysicalPosition{to_i32(a, x), to_i32(a, y)});
      return done(window_of(app(), a).set_position(pos));
    });
    // What the window interface of this platform does not offer.
    for (const char* name : {"activity_name", "scene_identifier"}) {
      // These refuse without resolving a window, so even an unknown label gets the unsupported
      // message.
      on(name, [name](const Args&) -> std::optional<OrderedJson> {
        refuse(fmt::format("window|{} is not supported on this platform", name));
      });
    }
    using Traits = platform::WindowTraits;
    // trait builds on ask, so each trait getter resolves the window and reads its traits once per
    // call.
    auto trait = [ask](const char* name, auto f) {
      ask(name, [f](const Window& w) { return OrderedJson(f(must(w.traits()))); });
    };
    trait("title", [](const Traits& t) { return t.title; });
    trait("is_always_on_top", [](const Traits& t) { return t.always_on_top; });
    trait("is_closable", [](const Traits& t) { return t.closable; });
    trait("is_decorated", [](const Traits& t) { return t.decorated; });
    trait("is_enabled", [](const Traits& t) { return t.enabled; });
    trait("is_fullscreen", [](const Traits& t) { return t.fullscreen; });
    trait("is_maximizable", [](const Traits& t) { return t.maximizable; });
    trait("is_minimizable", [](const Traits& t) { return t.minimizable; });
    trait("is_resizable", [](const Traits& t) { return t.resizable; });
    // With no theme the answer is null. Any theme other than Dark answers "light".
    trait("theme", [](const Traits& t) -> OrderedJson {
      if (!t.theme) return nullptr;
      return *t.theme == platform::Theme::Dark ? "dark" : "light";
    });
    // Unlike the handlers above, these resolve the window first, so an unknown label is refused as
    // not found before the unsupported message.
    for (const char* name : {"cursor_position", "internal_toggle_maximize", "set_effects", "set_progress_bar",
                             "start_dragging"}) {
      on(name, [this, name](const Args& a) -> std::optional<OrderedJson> {
        (void)window_of(app(), a);
        refuse(fmt::format("window|{} is not supported by this window system", name));
      });
    }
  }
};

class WebviewFacility final : public TableFacility {
 public:
  // Each window stands for one webview, and its label is used as both the webview and window
  // label.
  WebviewFacility() : TableFacility("webview") {
    on("get_all_webviews", [this](const Args&) {
      OrderedJson out = OrderedJson::array();
      for (const auto& w : app().windows()) {
        auto url = w.url();
        // A window with no URL answers null for url rather than being left out.
        out.push_back({{"label", w.label()}, {"windowLabel", w.label()}, {"url", url ? OrderedJson(*url) : OrderedJson()}});
      }
      return out;
    });
    // A webview's position and size are its window's inner position and inner size.
    on("webview_position", [this](const Args& a) { return position_json(must(window_of(app(), a).inner_position())); });
    on("webview_size", [this](const Args& a) { return size_json(must(window_of(app(), a).inner_size())); });
    on("internal_toggle_devtools", [this](const Args& a) { return done(window_of(app(), a).open_devtools()); });
    // The window is resolved first, so an unknown label is refused as not found rather than as
    // unsupported.
    on("clear_all_browsing_data", [this](const Args& a) -> std::optional<OrderedJson> {
      (void)window_of(app(), a);
      refuse("webview|clear_all_browsing_data is not supported by this window system");
    });
  }
};

}  // namespace

// Each call builds a new facility with its own handler table.
std::shared_ptr<TableFacility> make_window_facility() { return std::make_shared<WindowFacility>(); }
std::shared_ptr<TableFacility> make_webview_facility() { return std::make_shared<WebviewFacility>(); }

}  // namespace quorlin::shell::facilities
