// "tray": notification-area icons that pages make, on platform::Tray. An
// icon lives until the page removes it (or closes its resource); pointer
// events on it go to the page's window as "tray://event".
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "lib/context.h"
#include "lib/facilities/all.h"
#include "platform/tray.h"

namespace quorlin::shell::facilities {

namespace {

// The state one tray icon's resource holds; icons_ and the event callback keep only weak pointers
// to it, so both lose it once the resource goes.
struct PageTray {
  std::string user_id;  // the page's id for the icon
  std::shared_ptr<platform::TrayIcon> icon;
  // What the icon holds of page memory: its texts and the copy of its
  // pixels the tray keeps.
  platform::MemoryBudget::Lease memory = platform::page_memory().empty();
  // Lets set_title recompute the hold as untitled + 2 × the title's size.
  std::size_t untitled = 0;  // of it, all but the title's
};

// An icon's id, tooltip and title: far beyond anything a tray shows.
constexpr std::size_t kMaxTrayText = 4096;
// What an icon holds beside its texts and pixels (counted high).
constexpr std::size_t kTrayIconBytes = 1024;

// Absent text passes through unchanged; text over kMaxTrayText bytes (a 5000-byte tooltip, say) is
// refused.
std::optional<std::string> tray_text(const char* key, std::optional<std::string> text) {
  if (text && text->size() > kMaxTrayText) {
    refuse(fmt::format("a tray icon's {} may be at most {} bytes ({} given)", key, kMaxTrayText, text->size()));
  }
  return text;
}

// Any button that is neither Left nor Right is reported as Middle.
const char* button_name(platform::MouseButton b) {
  return b == platform::MouseButton::Left ? "Left" : b == platform::MouseButton::Right ? "Right" : "Middle";
}
const char* kind_name(platform::TrayIconEvent::Kind k) {
  using K = platform::TrayIconEvent::Kind;
  switch (k) {
    case K::Click: return "Click";
    case K::DoubleClick: return "DoubleClick";
    case K::Enter: return "Enter";
    case K::Move: return "Move";
    case K::Leave: return "Leave";
  }
  // Reached only for a kind outside the listed enumerators.
  return "Click";
}

class TrayFacility final : public TableFacility {
 public:
  TrayFacility() : TableFacility("tray") {
    on("new", [this](const Args& a) {
      const Json& o = a.object("options");
      // The calling window's label: images are looked up under it, events are sent to it, and
      // by-id lookups are answered only for it.
      std::string owner = a.call().webview().window_label;
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) a.invalid("options", fmt::format("`{}` must be a string", key));
        return tray_text(key, it->get<std::string>());
      };
      platform::TrayIconSpec spec;
      spec.tooltip = text("tooltip");
      spec.title = text("title");
      spec.icon_as_template = option_flag(o, "iconAsTemplate", false);
      if (auto icon = o.find("icon"); icon != o.end() && !icon->is_null()) {
        if (!icon->is_number_unsigned()) a.invalid("options", "`icon` must be an image's resource id");
        // The image is looked up under the caller's window, so a page can only use its own images.
        auto image = resources(app())->get<RgbaImage>(owner, icon->get<std::uint64_t>());
        spec.icon = platform::RgbaIcon{image->width, image->height, image->pixels};
      }
      if (auto menu = o.find("menu"); menu != o.end() && !menu->is_null()) refuse("tray menus are not supported by this tray");
      std::string user_id = text("id").value_or("");
      auto handle = app();
      auto page = std::make_shared<PageTray>();
      // Twice the id and title (the icon's and the tray's copies), the
      // tooltip and the pixels.
      page->untitled = kTrayIconBytes + 2 * user_id.size() + spec.tooltip.value_or("").size() +
                       spec.icon.rgba.size();
      // Example: id "a", no tooltip, 1024 bytes of pixels and title "Hi" give untitled = 1024 + 2
      // + 0 + 1024 = 2050, and 2054 is held, with a wait of zero.
      hold_memory(page->memory, page->untitled + 2 * spec.title.value_or("").size(), a.call(),
                  std::chrono::milliseconds(0));
      // The callback holds the page only weakly, so once the resource is closed a lingering event
      // is dropped instead of keeping the icon alive.
      spec.on_event = [handle, owner, weak = std::weak_ptr<PageTray>(page)](const platform::TrayIconEvent& e) {
        auto p = weak.lock();
        if (!p) return;
        (void)handle.emit_to(owner, "tray://event",
                             OrderedJson{{"type", kind_name(e.kind)},
                                         {"id", p->user_id},
                                         {"button", button_name(e.button)},
                                         {"buttonState", e.state == platform::MouseButtonState::Up ? "Up" : "Down"},
                                         {"position", {{"x", e.x}, {"y", e.y}}},
                                         {"rect", {{"x", e.rect.x}, {"y", e.rect.y}, {"width", e.rect.width},
                                                   {"height", e.rect.height}}}});
      };
      auto tray = app().try_state<platform::Tray>();
      if (!tray) refuse("the notification area is not available");
      // One lock covers the id check, the creation and the registration, so two "new" calls with
      // the same id cannot both pass.
      std::lock_guard lock(mu_);
      // Entries whose page has expired do not count, so an id freed by closing its resource can be
      // used again; its stale entry is overwritten further down.
      if (!user_id.empty() && find_locked(user_id)) refuse(fmt::format("a tray icon with id {} exists", user_id));
      auto icon = tray->create(std::move(spec));
      if (!icon) refuse(icon.error());
      page->icon = icon.value();
      // With no id given, the tray's own id for the icon is used.
      page->user_id = user_id.empty() ? page->icon->id() : user_id;
      std::uint64_t rid = resources(app())->add(a, page);
      icons_[page->user_id] = {rid, owner, page};
      return OrderedJson::array({rid, page->user_id});
    });
    // Answers null, not an error, for an unknown id, an expired icon or another window's icon.
    on("get_by_id", [this](const Args& a) {
      std::string id = a.string("id");
      std::lock_guard lock(mu_);
      auto it = icons_.find(id);
      if (it == icons_.end() || it->second.page.expired() || it->second.owner != a.call().webview().window_label) {
        return OrderedJson(nullptr);
      }
      return OrderedJson(it->second.rid);
    });
    on("remove_by_id", [this](const Args& a) {
      std::string id = a.string("id");
      std::uint64_t rid = 0;
      {
        std::lock_guard lock(mu_);
        auto it = icons_.find(id);
        if (it == icons_.end() || it->second.page.expired() || it->second.owner != a.call().webview().window_label) {
          refuse(fmt::format("no tray icon with id {}", id));
        }
        rid = it->second.rid;
        // The entry is erased under the lock; the resource is closed after the lock is released.
        icons_.erase(it);
      }
      resources(app())->close(a.call().webview().window_label, rid);
      return OrderedJson(nullptr);
    });
    on("set_title", [this](const Args& a) {
      auto page = resources(app())->get<PageTray>(a.call().webview().window_label, a.rid());
      std::optional<std::string> title = tray_text("title", a.opt_string("title"));
      // The new title is held before it is set; the old one's goes after.
      const std::size_t holds = page->untitled + 2 * title.value_or("").size();
      // Only growth is held in advance. Example: going from "Hi" to a 10-byte title with 2054 held
      // gives holds = 2070, so 16 bytes are asked for; a shorter title asks for nothing, and
      // shrink_to gives the surplus back.
      if (holds > page->memory.size()) {
        hold_memory(page->memory, holds - page->memory.size(), a.call(), std::chrono::milliseconds(0));
      }
      if (auto st = page->icon->set_title(title); !st) refuse(st.error());
      page->memory.shrink_to(holds);
      return OrderedJson(nullptr);
    });
    // Template images and a temporary folder for icon files belong to other
    // platforms' trays: nothing to do here.
    for (const char* name : {"set_icon_as_template", "set_temp_dir_path"}) {
      on(name, [this](const Args& a) {
        (void)resources(app())->get<PageTray>(a.call().webview().window_label, a.rid());
        return OrderedJson(nullptr);
      });
    }
    for (const char* name : {"set_icon", "set_icon_templated", "set_icon_with_as_template", "set_menu",
                             "set_native_icon", "set_show_menu_on_left_click", "set_show_menu_on_right_click",
                             "set_tooltip", "set_visible", "show_menu"}) {
      on(name, [this, name](const Args& a) -> std::optional<OrderedJson> {
        (void)resources(app())->get<PageTray>(a.call().webview().window_label, a.rid());
        refuse(fmt::format("tray|{} is not supported by this tray", name));
      });
    }
  }

 private:
  // rid and owner let the by-id calls reach the resource, and only from the window that made it.
  struct Known {
    std::uint64_t rid;
    std::string owner;
    std::weak_ptr<PageTray> page;
  };
  bool find_locked(const std::string& id) const {
    auto it = icons_.find(id);
    return it != icons_.end() && !it->second.page.expired();
  }
  // Guards icons_, which calls from different windows share.
  std::mutex mu_;
  std::map<std::string, Known> icons_;
};

}  // namespace

std::shared_ptr<TableFacility> make_tray_facility() { return std::make_shared<TrayFacility>(); }

}  // namespace quorlin::shell::facilities
