// The windows as a person would see them, failure injection for window
// operations, the monitors, and window events delivered as the system would.
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "lib/headless/session.h"
#include "util/url.h"

namespace quorlin::headless {

namespace {

// Builds a two-element JSON array, used for both positions and sizes.
OrderedJson pair(std::int64_t a, std::int64_t b) { return OrderedJson::array({a, b}); }

// These requests act on the main thread, in order with the setup step and
// with the command calls read before them.
template <class F>
void on_main_thread(Session& s, F f) {
  // An error is emitted only when `platform.on_main` reports a failure; a successful result is
  // dropped.
  if (auto st = s.platform.on_main(std::move(f)); !st) emit_error(st.error());
}

void windows(Session& s, const nlohmann::json&) {
  // The snapshot is taken on the main thread, so it reflects every window operation queued there
  // before it; a hand-over failure emits that error instead of a list.
  auto snapshot = s.platform.on_main([&s] { return s.platform.windows().snapshot(); });
  if (!snapshot) return emit_error(snapshot.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& w : *snapshot) {
    OrderedJson o;
    o["label"] = w.label;
    o["url"] = w.url;
    o["title"] = w.title;
    o["visible"] = w.visible;
    o["minimized"] = w.minimized;
    o["focused"] = w.focused;
    o["alwaysOnTop"] = w.always_on_top;
    o["decorations"] = w.decorations;
    o["transparent"] = w.transparent;
    o["skipTaskbar"] = w.skip_taskbar;
    o["resizable"] = w.resizable;
    o["scaleFactor"] = w.scale;
    o["outerPosition"] = pair(w.outer.x, w.outer.y);
    o["innerSize"] = pair(w.inner.width, w.inner.height);
    // Optional fields become JSON null rather than being left out, so every window object has the
    // same keys.
    o["minInnerSize"] = w.min_inner ? pair(w.min_inner->width, w.min_inner->height) : OrderedJson(nullptr);
    o["menu"] = w.menu ? OrderedJson(*w.menu) : OrderedJson(nullptr);
    o["parent"] = w.parent ? OrderedJson(*w.parent) : OrderedJson(nullptr);
    list.push_back(std::move(o));
  }
  OrderedJson out;
  out["windows"] = std::move(list);
  emit_line(out);
}

// Request names of window operations and the backend's names for them.
const std::map<std::string, std::string>& failing_ops() {
  // Built once on first use; the request name on the left is what clients send, and the backend
  // name on the right is what `fail_next` receives, so "focus" arms "set_focus".
  static const std::map<std::string, std::string> ops = {
      {"build", "create"},           {"show", "show"},           {"hide", "hide"},
      {"unminimize", "unminimize"},  {"focus", "set_focus"},     {"set_menu", "set_menu"},
      {"set_size", "set_size"},      {"set_position", "set_position"},
      {"outer_position", "outer_position"}, {"inner_size", "inner_size"}, {"scale_factor", "scale_factor"}};
  return ops;
}

void fail_op(Session& s, const nlohmann::json& req) {
  const auto& f = req["fail"];
  if (!f.is_object() || !f.contains("window") || !f["window"].is_string() || !f.contains("op") ||
      !f["op"].is_string() || !f.contains("error") || !f["error"].is_string()) {
    return emit_error("`fail` must be {\"window\": LABEL, \"op\": OP, \"error\": TEXT}");
  }
  const std::string op = f["op"].get<std::string>();
  auto it = failing_ops().find(op);
  if (it == failing_ops().end()) {
    std::string known;
    // std::map iterates in key order, so the known names come out sorted and comma-joined, e.g.
    // "build, focus, hide, inner_size, ...".
    for (const auto& [name, _] : failing_ops()) known += (known.empty() ? "" : ", ") + name;
    return emit_error("`op` must be one of " + known);
  }
  // `f` and `it` are captured by reference, which holds because `platform.on_main` returns only
  // after the lambda has run, as the navigate case also relies on.
  on_main_thread(s, [&s, &f, &it] {
    s.platform.windows().fail_next(f["window"].get<std::string>(), it->second, f["error"].get<std::string>());
  });
  OrderedJson out;
  out["failing"] = op;
  emit_line(out);
}

// Runs `f` on the main thread; a hand-over failure counts as its failure.
template <class F>
Result<bool> on_main(Session& s, F f) {
  auto r = s.platform.on_main(std::move(f));
  if (!r) return fail(r.error());
  return std::move(r.value());
}

// Only checks the shape and that both are numbers; `is_i32` and `is_u32` then check the range and
// that each is whole.
bool is_pair(const nlohmann::json& v) { return v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number(); }

// Whole numbers that fit the platform's pixel types.
bool is_i32(const nlohmann::json& v) {
  // Unsigned JSON numbers are compared as uint64, so 3000000000 is refused; signed ones are
  // range-checked as int64, so -5 passes; 1.5 is neither integer kind and fails.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX);
  return v.is_number_integer() && v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
}
// A negative number is never unsigned here, so it fails; zero passes.
bool is_u32(const nlohmann::json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX; }

void monitors(Session& s, const nlohmann::json& req) {
  const auto& list = req["monitors"];
  OrderedJson out;
  // A null list clears the monitors set earlier, and the answer reports 0.
  if (list.is_null()) {
    on_main_thread(s, [&s] { s.platform.windows().set_monitors(std::nullopt); });
    out["monitors"] = 0;
    return emit_line(out);
  }
  if (!list.is_array()) return emit_error("`monitors` must be a list of monitors or null");
  std::vector<platform::Monitor> monitors;
  for (const auto& m : list) {
    // `value` with a null default keeps a missing key from being indexed. The short-circuit order
    // means `m["position"][0]` is read only after `is_pair` passed. `!(s > 0)` refuses zero and
    // negative scales.
    if (!m.is_object() || !is_pair(m.value("position", nlohmann::json())) || !is_pair(m.value("size", nlohmann::json())) ||
        !is_i32(m["position"][0]) || !is_i32(m["position"][1]) ||
        !is_u32(m["size"][0]) || !is_u32(m["size"][1]) || !m.contains("scaleFactor") ||
        !m["scaleFactor"].is_number() || !(m["scaleFactor"].get<double>() > 0)) {
      return emit_error(
          "a monitor must be {\"position\": [x, y], \"size\": [w, h], \"scaleFactor\": s} in whole physical "
          "pixels with a positive scale factor");
    }
    platform::Monitor mon;
    // Names are numbered from 1 in list order, so the second entry becomes "HEADLESS-2".
    mon.name = "HEADLESS-" + std::to_string(monitors.size() + 1);
    mon.position = {m["position"][0].get<std::int32_t>(), m["position"][1].get<std::int32_t>()};
    mon.size = {m["size"][0].get<std::uint32_t>(), m["size"][1].get<std::uint32_t>()};
    // The work area is the whole monitor, with nothing reserved at its edges.
    mon.work_position = mon.position;
    mon.work_size = mon.size;
    mon.scale_factor = m["scaleFactor"].get<double>();
    monitors.push_back(std::move(mon));
  }
  // Every entry is checked before this call, so one bad entry refuses the whole list and leaves
  // the current monitors unchanged.
  on_main_thread(s, [&s, &monitors] { s.platform.windows().set_monitors(monitors); });
  out["monitors"] = monitors.size();
  emit_line(out);
}

void window_event(Session& s, const nlohmann::json& req) {
  const auto& e = req["window_event"];
  if (!e.is_object() || !e.contains("window") || !e["window"].is_string() || !e.contains("event") ||
      !e["event"].is_string()) {
    return emit_error("`window_event` must be {\"window\": LABEL, \"event\": E, ...}");
  }
  const std::string label = e["window"].get<std::string>();
  const std::string kind = e["event"].get<std::string>();
  auto& backend = s.platform.windows();
  // A placeholder that each accepted kind overwrites; an unknown kind returns before it is read.
  Result<bool> outcome = fail("unknown");
  if (kind == "moved") {
    if (!is_pair(e.value("position", nlohmann::json())) || !is_i32(e["position"][0]) ||
        !is_i32(e["position"][1])) {
      return emit_error("`moved` needs \"position\": [x, y] in whole physical pixels");
    }
    platform::PhysicalPosition p{e["position"][0].get<std::int32_t>(), e["position"][1].get<std::int32_t>()};
    // `label` and `p` are copied into the lambda; `backend` is a reference to the platform's
    // window backend.
    outcome = on_main(s, [&backend, label, p]() -> Result<bool> {
      if (auto st = backend.user_move(label, p); !st) return fail(st.error());
      // The value becomes "prevented" in the answer; a move always reports false.
      return false;
    });
  } else if (kind == "resized") {
    if (!is_pair(e.value("size", nlohmann::json())) || !is_u32(e["size"][0]) ||
        !is_u32(e["size"][1])) {
      return emit_error("`resized` needs \"size\": [w, h] in whole physical pixels");
    }
    platform::PhysicalSize size{e["size"][0].get<std::uint32_t>(), e["size"][1].get<std::uint32_t>()};
    outcome = on_main(s, [&backend, label, size]() -> Result<bool> {
      if (auto st = backend.user_resize(label, size); !st) return fail(st.error());
      return false;
    });
  } else if (kind == "close_requested") {
    outcome = on_main(s, [&backend, label]() -> Result<bool> {
      if (auto st = backend.user_close(label); !st) return fail(st.error());
      // "prevented" is true when the window still exists after the close request, i.e. the close
      // did not remove it.
      return backend.exists(label);
    });
  } else if (kind == "focused") {
    if (!e.contains("focused") || !e["focused"].is_boolean()) return emit_error("`focused` needs \"focused\": bool");
    const bool focused = e["focused"].get<bool>();
    outcome = on_main(s, [&backend, label, focused]() -> Result<bool> {
      // `focused: false` sends an unfocus rather than focusing another window.
      auto st = focused ? backend.user_focus(label) : backend.user_unfocus(label);
      if (!st) return fail(st.error());
      return false;
    });
  } else {
    return emit_error("`event` must be one of moved, resized, close_requested, focused");
  }
  // A failure from the backend, or from the hand-over to the main thread, is emitted as the error,
  // and no `window_event` line follows.
  if (!outcome) return emit_error(outcome.error());
  OrderedJson out;
  out["window_event"] = kind;
  // Carries the lambda's result: false for moved, resized and focused, and the window's survival
  // for close_requested.
  out["prevented"] = outcome.value();
  emit_line(out);
}

// What a window's page does by itself: it reloads, navigates (a link, or
// `location.href = URL`, relative to the page it shows), or its web process
// ends and the view loads the page again.
void page(Session& s, const nlohmann::json& req) {
  const auto& p = req["page"];
  if (!p.is_object() || !p.contains("window") || !p["window"].is_string() || !p.contains("action") ||
      !p["action"].is_string()) {
    return emit_error("`page` must be {\"window\": LABEL, \"action\": \"reload\"|\"navigate\"|\"crash\", ...}");
  }
  const std::string label = p["window"].get<std::string>();
  const std::string action = p["action"].get<std::string>();
  auto& backend = s.platform.windows();
  Result<bool> outcome = fail("unknown");
  // Each action yields true on success; the answer echoes the action and window, not this value.
  if (action == "reload") {
    outcome = on_main(s, [&backend, label]() -> Result<bool> {
      if (auto st = backend.page_reload(label); !st) return fail(st.error());
      return true;
    });
  } else if (action == "crash") {
    outcome = on_main(s, [&backend, label]() -> Result<bool> {
      if (auto st = backend.page_crash(label); !st) return fail(st.error());
      return true;
    });
  } else if (action == "navigate") {
    if (!p.contains("url") || !p["url"].is_string()) return emit_error("`navigate` needs \"url\": URL");
    // Read where it stands (on_main waits for the main thread): a long
    // address is not copied on its way.
    const std::string& target = p["url"].get_ref<const std::string&>();
    // Everything is captured by reference, since `on_main` waits; this avoids copying a long URL
    // into the lambda.
    outcome = on_main(s, [&backend, &label, &target]() -> Result<bool> {
      // Against the page shown, as its document parsed it.
      auto shown = backend.shown_page(label);
      if (!shown) return fail(shown.error());
      url::ParseError why = url::ParseError::kNone;
      // A relative target resolves against the shown page's parsed URL, e.g. "b.html" against a
      // page at /docs/a.html gives /docs/b.html; a parse failure names the reason.
      auto resolved = url::Url::parse(target, shown->parsed(), &why);
      if (!resolved) return fail(fmt::format("`url` is not a URL: {}", url::to_string(why)));
      // The backend is given the resolved href, not the text as sent.
      if (auto st = backend.page_navigate(label, std::string(resolved->href())); !st) return fail(st.error());
      return true;
    });
  } else {
    return emit_error("`action` must be one of reload, navigate, crash");
  }
  if (!outcome) return emit_error(outcome.error());
  OrderedJson out;
  out["page"] = action;
  out["window"] = label;
  emit_line(out);
}

}  // namespace

// Each name matches the field its handler reads from the request, except `windows`, whose handler
// reads no field.
std::vector<RequestKind> window_requests() {
  return {{"windows", windows},
          {"fail", fail_op},
          {"monitors", monitors},
          {"window_event", window_event},
          {"page", page}};
}

}  // namespace quorlin::headless
