// The user at the desktop: a pointer event on the tray icon, an item chosen
// in a window's menu.
#include <algorithm>
#include <string>

#include "lib/headless/session.h"

namespace quorlin::headless {

namespace {

// Compares a JSON string exactly against each name in order and writes the first match to `out`; a
// non-string, or a string such as "right" that matches no name, returns false and leaves `out` as
// it was.
template <class E>
bool parse_enum(const nlohmann::json& value, std::initializer_list<std::pair<const char*, E>> names, E& out) {
  if (!value.is_string()) return false;
  for (const auto& [name, e] : names) {
    if (value.get<std::string>() == name) {
      out = e;
      return true;
    }
  }
  return false;
}

void tray_click(Session& s, const nlohmann::json& req) {
  using platform::MouseButton;
  using platform::MouseButtonState;
  // handle_line calls this handler only when the request has a `tray_click` member, so this read
  // always finds one.
  const nlohmann::json& click = req["tray_click"];
  if (!click.is_object()) return emit_error("`tray_click` must be an object with `button`, `state` and `rect`");
  platform::TrayIconEvent event;
  event.kind = platform::TrayIconEvent::Kind::Click;
  if (!parse_enum(click.value("button", nlohmann::json()),
                  {{"Left", MouseButton::Left}, {"Right", MouseButton::Right}, {"Middle", MouseButton::Middle}},
                  event.button)) {
    return emit_error("`button` must be \"Left\", \"Right\" or \"Middle\"");
  }
  if (!parse_enum(click.value("state", nlohmann::json()),
                  {{"Up", MouseButtonState::Up}, {"Down", MouseButtonState::Down}}, event.state)) {
    return emit_error("`state` must be \"Up\" or \"Down\"");
  }
  // A missing `rect` reads as null, which fails the array check below just as a wrong shape does.
  const nlohmann::json rect = click.value("rect", nlohmann::json());
  if (!rect.is_array() || rect.size() != 4 ||
      !std::all_of(rect.begin(), rect.end(), [](const auto& v) { return v.is_number(); })) {
    return emit_error("`rect` must be [x, y, width, height] in physical pixels");
  }
  // get<double> also takes integer members, since every element was checked to be a number.
  event.rect = {rect[0].get<double>(), rect[1].get<double>(), rect[2].get<double>(), rect[3].get<double>()};
  // The pointer is over the icon's middle.
  event.x = event.rect.x + event.rect.width / 2;
  event.y = event.rect.y + event.rect.height / 2;
  auto& tray = s.platform.tray();
  // The event is copied into the task run on the main thread. The result has two levels: the outer
  // one fails when on_main cannot run the task, and the inner one when the tray refuses the event.
  auto delivered = s.platform.on_main([&tray, event] { return tray.user_event(event); });
  if (!delivered) return emit_error(delivered.error());
  if (!delivered.value()) return emit_error(delivered.value().error());
  OrderedJson out;
  out["tray_clicked"] = true;
  emit_line(out);
}

void menu_item(Session& s, const nlohmann::json& req) {
  if (!req["menu_item"].is_string()) return emit_error("`menu_item` must be a menu item id");
  // `window` is checked before it is read so that `value` below cannot throw on a non-string
  // label.
  if (req.contains("window") && !req["window"].is_string()) return emit_error("`window` must be a window label");
  std::string id = req["menu_item"].get<std::string>();
  // A request without `window` chooses from the menu of the window labelled "main".
  std::string label = req.value("window", std::string("main"));
  auto& windows = s.platform.windows();
  auto chosen = s.platform.on_main([&windows, label, id] { return windows.user_choose_menu_item(label, id); });
  if (!chosen) return emit_error(chosen.error());
  if (!chosen.value()) return emit_error(chosen.value().error());
  OrderedJson out;
  // The answer repeats the id and label it used, so the default label shows in the output.
  out["menu_item_chosen"] = id;
  out["window"] = label;
  emit_line(out);
}

}  // namespace

// handle_line runs the first kind whose key the request holds, in the order all_requests lists the
// groups.
std::vector<RequestKind> desktop_requests() { return {{"tray_click", tray_click}, {"menu_item", menu_item}}; }

}  // namespace quorlin::headless
