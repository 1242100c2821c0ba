// "menu": menus that pages build item by item, held by id in the resource
// table and shown as the application's or a window's menu. A menu that is
// shown is shown again after a change to it (once for all the changes made
// before the main thread's next turn). Activating an item that a page made
// sends "menu://activated" with the item's id to that page's window.
//
// Menus stay finite: a menu never contains itself (directly or through its
// submenus), menus nest at most kMaxMenuDepth levels deep, and a menu that is
// shown holds at most kMaxShownItems items counted through all its submenus
// (an item reached twice counts twice). Insertions that would break one of
// these are refused, so every walk over a menu below is bounded.
//
// What menus hold is memory pages make the process hold: each menu keeps a
// lease of the page-memory budget for its list of references and the links
// back from its items, taken before the list grows. A call that would pass
// the budget is refused before any of its references is looked up.
//
// The main thread stays free: a menu holds at most kMaxMenuItems references
// (a call's are counted in its arguments before they are converted), so no
// list the main thread builds, grows, walks or copies is longer; and `items`
// whose answer may pass kItemsInPlaceBytes copies the references on the
// main thread and writes its answer from the copy on the runtime's blocking
// pool. The copy goes back to the main thread to be let go, since dropping
// the last reference to a menu changes its items.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lib/commands/arguments.h"
#include "lib/facilities/all.h"
#include "platform/memory_budget.h"
#include "util/json.h"

namespace quorlin::shell::facilities {

namespace {

constexpr std::string_view kIdPrefix = "page-menu:";
constexpr int kMaxMenuDepth = 16;
// The window system lays a shown menu's items out on the main thread, about
// a third of a millisecond each: this keeps a shown menu's every change
// within a few tenths of a second, far above what menus of the application
// need.
constexpr std::size_t kMaxShownItems = 512;
constexpr std::size_t kMaxMenuItems = 131072;
// An item's text: far beyond any label a menu shows, small enough that every
// copy a shown menu makes stays small.
constexpr std::size_t kMaxMenuText = 4096;

// An item's id (answered to the page with every activation) and its
// accelerator (a key and its modifiers).
constexpr std::size_t kMaxMenuId = 4096;
constexpr std::size_t kMaxMenuAccelerator = 256;

std::string item_text(std::string text) {
  if (text.size() > kMaxMenuText) {
    refuse(fmt::format("a menu item's text may be at most {} bytes ({} given)", kMaxMenuText, text.size()));
  }
  return text;
}
std::string item_id(std::string id) {
  if (id.size() > kMaxMenuId) {
    refuse(fmt::format("a menu item's id may be at most {} bytes ({} given)", kMaxMenuId, id.size()));
  }
  return id;
}
std::optional<std::string> item_accelerator(std::optional<std::string> accelerator) {
  if (accelerator && accelerator->size() > kMaxMenuAccelerator) {
    refuse(fmt::format("a menu item's accelerator may be at most {} bytes ({} given)", kMaxMenuAccelerator,
                       accelerator->size()));
  }
  return accelerator;
}
constexpr std::size_t kItemsInPlaceBytes = 1024 * 1024;

struct MenuNode;

// A menu that holds a node, and in how many places.
struct ParentLink {
  std::weak_ptr<MenuNode> menu;
  std::size_t places = 0;
};

struct MenuNode {
  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  ~MenuNode();

  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
  std::string id;
  std::string text;
  std::string role;  // Predefined
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool checked = false;
  std::uint64_t rid = 0;
  std::vector<std::shared_ptr<MenuNode>> items;
  // The menus that hold this node, each once, with the number of places it
  // has in them. A menu leaves its items' lists when it goes.
  std::unordered_map<const MenuNode*, ParentLink> parents;
  // What `items` holds of page memory (held_bytes).
  platform::MemoryBudget::Lease memory = platform::page_memory().empty();
  // What the node itself and its texts hold of page memory (own_bytes).
  platform::MemoryBudget::Lease own = platform::page_memory().empty();
};

MenuNode::~MenuNode() {
  for (const auto& c : items) c->parents.erase(this);
}

bool is_container(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

// What a node with these texts holds: itself, its place in the resource
// table, and its texts (counted high).
constexpr std::size_t kNodeBytes = sizeof(MenuNode) + 256;
std::size_t own_bytes(std::size_t id, std::size_t text, const std::optional<std::string>& accelerator) {
  return kNodeBytes + id + text + (accelerator ? accelerator->size() : 0);
}

// Holds what `n` will hold with these texts before they are set; refuses
// with the budget's refusal when there is no room (on the main thread: no
// wait). What it held beyond that is given back.
void hold_own(MenuNode& n, std::size_t bytes, const platform::CommandCall& call) {
  if (bytes > n.own.size()) hold_memory(n.own, bytes - n.own.size(), call, std::chrono::milliseconds(0));
  n.own.shrink_to(bytes);
}

// What a list of `size` references in room for `capacity` holds: the
// references, and for each one the link its item may keep back to the menu
// (a hash-map node with its allocation, counted high).
constexpr std::size_t kLinkBytes = 64;
std::size_t held_bytes(std::size_t capacity, std::size_t size) {
  return capacity * sizeof(std::shared_ptr<MenuNode>) + size * kLinkBytes;
}

// Makes room in `menu` for `more` references, holding their memory of the
// page budget first (and the old list's too while the list moves); refuses
// with the budget's refusal when there is no room. On the main thread: no
// wait.
void make_room(MenuNode& menu, std::size_t more, const platform::CommandCall& call) {
  const std::size_t capacity = menu.items.capacity();
  const std::size_t size = menu.items.size() + more;
  const std::size_t next = size <= capacity ? capacity : std::max(size, capacity + capacity / 2);
  const std::size_t needed = held_bytes(next, size) + (next != capacity ? held_bytes(capacity, 0) : 0);
  if (needed > menu.memory.size()) {
    hold_memory(menu.memory, needed - menu.memory.size(), call, std::chrono::milliseconds(0));
  }
  if (next != capacity) menu.items.reserve(next);
  menu.memory.shrink_to(held_bytes(next, size));
}

// Holds no more than the list now takes (after a removal, or an insertion
// that was refused).
void settle(MenuNode& menu) { menu.memory.shrink_to(held_bytes(menu.items.capacity(), menu.items.size())); }

// Levels of menus from `n` down (0 for an item, 1 for a menu of plain items).
// Every menu is looked at once, however often it is reached.
int height(const MenuNode& n, std::unordered_map<const MenuNode*, int>& memo) {
  if (!is_container(n)) return 0;
  if (auto it = memo.find(&n); it != memo.end()) return it->second;
  int below = 0;
  for (const auto& c : n.items) below = std::max(below, height(*c, memo));
  return memo[&n] = below + 1;
}

// Menus above `n` on its longest way up.
int depth_above(const MenuNode& n, std::unordered_map<const MenuNode*, int>& memo) {
  if (auto it = memo.find(&n); it != memo.end()) return it->second;
  int above = 0;
  for (const auto& [_, link] : n.parents) {
    if (auto p = link.menu.lock()) above = std::max(above, depth_above(*p, memo) + 1);
  }
  return memo[&n] = above;
}

// `n` and every menu that holds it, directly or through submenus.
std::unordered_set<const MenuNode*> self_and_holders(const MenuNode& n) {
  std::unordered_set<const MenuNode*> seen = {&n};
  std::vector<const MenuNode*> todo = {&n};
  while (!todo.empty()) {
    const MenuNode* m = todo.back();
    todo.pop_back();
    for (const auto& [_, link] : m->parents) {
      auto p = link.menu.lock();
      if (p && seen.insert(p.get()).second) todo.push_back(p.get());
    }
  }
  return seen;
}

// Refuses to put `added` into `menu` when that would make a menu contain
// itself or nest menus too deep. Linear in the items added and the menus
// above and below them.
void check_insertion(const MenuNode& menu, const std::vector<std::shared_ptr<MenuNode>>& added) {
  const auto holders = self_and_holders(menu);
  std::unordered_map<const MenuNode*, int> up, down;
  const int above = depth_above(menu, up) + 1;
  for (const auto& x : added) {
    if (holders.contains(x.get())) {
      refuse(fmt::format("a menu cannot contain itself, directly or through its submenus (resource id {} in {})",
                         x->rid, menu.rid));
    }
    if (above + height(*x, down) > kMaxMenuDepth) {
      refuse(fmt::format("menus nest at most {} levels deep", kMaxMenuDepth));
    }
  }
}

// Records that `menu` has `count` more (or, negative, fewer) places holding
// `child`.
void link(MenuNode& child, const std::shared_ptr<MenuNode>& menu, std::ptrdiff_t count) {
  auto& l = child.parents[menu.get()];
  l.menu = menu;
  l.places = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(l.places) + count);
  if (l.places == 0) child.parents.erase(menu.get());
}

// Records that `menu` holds each of `items` once more (or, with -1, once less).
void link_all(const std::vector<std::shared_ptr<MenuNode>>& items, const std::shared_ptr<MenuNode>& menu,
              std::ptrdiff_t sign) {
  std::unordered_map<MenuNode*, std::ptrdiff_t> counts;
  for (const auto& c : items) ++counts[c.get()];
  for (const auto& [child, count] : counts) link(*child, menu, sign * count);
}

// Items `n` shows through all its submenus, counted up to just past `limit`.
std::size_t shown_items(const MenuNode& n, std::size_t limit) {
  std::size_t count = 0;
  auto walk = [&](auto&& self, const MenuNode& m) -> void {
    for (const auto& c : m.items) {
      if (++count > limit) return;
      if (is_container(*c)) self(self, *c);
      if (count > limit) return;
    }
  };
  walk(walk, n);
  return count;
}

void check_shown_size(const MenuNode& n) {
  if (shown_items(n, kMaxShownItems) > kMaxShownItems) {
    refuse(fmt::format("a menu shows at most {} items", kMaxShownItems));
  }
}

OrderedJson describe(const MenuNode& n) { return OrderedJson::array({n.rid, n.id, n.kind}); }

// Writes `items` as a list of [rid, id, kind], making room for all of it
// first. Reads only what an item never changes once made, so it may run off
// the main thread on a copy of a menu's list.
void write_items(ReplyText& reply, const std::vector<std::shared_ptr<MenuNode>>& items) {
  std::size_t size = 2;
  for (const auto& n : items) {
    size += 4 + fmt::formatted_size("{}", n->rid) + json::quoted_size(n->id) + json::quoted_size(n->kind);
    if (size > platform::page_memory().capacity()) break;  // refused below, whatever the rest holds
  }
  reply.room(size);
  std::string& out = reply.text();
  out += '[';
  for (const auto& n : items) {
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out), "[{},", n->rid);
    json::append_quoted(out, n->id);
    out += ',';
    json::append_quoted(out, n->kind);
    out += ']';
  }
  out += ']';
}

// A copy of a menu's list being written off the main thread, and the page
// memory it holds.
struct ItemsCopy {
  std::vector<std::shared_ptr<MenuNode>> items;
  platform::MemoryBudget::Lease memory = platform::page_memory().empty();
};

// The member `key` of `object` (of a repeated name the last one, as Args
// reads it).
std::optional<json::Value> last_member(json::Value object, std::string_view key) {
  std::optional<json::Value> found;
  if (object.kind() == json::Kind::Object) {
    for (const json::Member& m : object.members()) {
      if (m.name == key) found = m.value;
    }
  }
  return found;
}

// How many elements the list `key` of the call's arguments (inside the
// object `within`, when given) has, read without converting the arguments;
// 0 when there is no such list (the argument's reader then says why).
std::size_t list_length(const platform::CommandCall& call, std::string_view key, std::string_view within = {}) {
  Result<commands::Argument> found =
      commands::find_argument(call, within.empty() ? key : within, commands::NullIs::Absent);
  if (!found || !found->found()) return 0;
  if (found->value != nullptr) {
    const Json* v = found->value;
    if (!within.empty()) {
      auto it = v->is_object() ? v->find(key) : v->end();
      if (it == v->end()) return 0;
      v = &*it;
    }
    return v->is_array() ? v->size() : 0;
  }
  std::optional<json::Value> v =
      last_member(std::get<platform::JsonArgs>(call.body())->root(), within.empty() ? key : within);
  if (v && !within.empty()) v = last_member(*v, key);
  return v && v->kind() == json::Kind::Array ? v->size() : 0;
}

// At most what the answer to `items` of `items` takes (every character of
// an id written as an escape), counted without reading the texts and only
// up to just past kItemsInPlaceBytes.
std::size_t items_text_bound(const std::vector<std::shared_ptr<MenuNode>>& items) {
  std::size_t size = 2;
  for (const auto& n : items) {
    size += 4 + 20 + 6 * n->id.size() + 2 + 6 * n->kind.size() + 2;
    if (size > kItemsInPlaceBytes) break;
  }
  return size;
}

// Refuses `more` references into a menu that holds `held` when that would
// pass kMaxMenuItems.
void check_menu_size(std::size_t held, std::size_t more) {
  if (more > kMaxMenuItems - held) {
    refuse(fmt::format("a menu holds at most {} items ({} held, {} more given)", kMaxMenuItems, held, more));
  }
}

platform::MenuItem to_item(const MenuNode& n) {
  platform::MenuItem item;
  item.id = std::string(kIdPrefix) + std::to_string(n.rid);
  item.text = n.text;
  item.enabled = n.enabled;
  item.checked = n.checked;
  item.accelerator = n.accelerator;
  if (n.kind == "Predefined") {
    item.kind = n.role == "separator" ? platform::MenuItem::Kind::Separator : platform::MenuItem::Kind::Predefined;
    item.role = n.role;
  } else if (n.kind == "Check") {
    item.kind = platform::MenuItem::Kind::Check;
  } else if (is_container(n)) {
    item.kind = platform::MenuItem::Kind::Submenu;
    for (const auto& c : n.items) item.children.push_back(to_item(*c));
  }
  return item;
}

platform::Menu to_menu(const MenuNode& n) {
  platform::Menu menu;
  menu.id = std::string(kIdPrefix) + std::to_string(n.rid);
  for (const auto& c : n.items) menu.items.push_back(to_item(*c));
  return menu;
}

// Predefined roles that the window systems know, by the page's names.
const std::map<std::string, std::string, std::less<>>& roles() {
  static const std::map<std::string, std::string, std::less<>> r = {
      {"Separator", "separator"}, {"Copy", "copy"},   {"Cut", "cut"},       {"Paste", "paste"},
      {"SelectAll", "select_all"}, {"Undo", "undo"},  {"Redo", "redo"},     {"Minimize", "minimize"},
      {"Maximize", "maximize"},   {"Fullscreen", "fullscreen"}, {"Hide", "hide"}, {"HideOthers", "hide_others"},
      {"ShowAll", "show_all"},    {"CloseWindow", "close_window"}, {"Quit", "quit"}, {"About", "about"},
      {"Services", "services"}};
  return r;
}

class MenuFacility final : public TableFacility {
 public:
  MenuFacility() : TableFacility("menu") {
    on("new", [this](const Args& a) {
      std::string kind = a.string("kind");
      if (kind != "Menu" && kind != "Submenu" && kind != "MenuItem" && kind != "Check" && kind != "Icon" &&
          kind != "Predefined") {
        a.invalid("kind", "unknown menu kind");
      }
      check_menu_size(0, list_length(a.call(), "items", "options"));
      const Json& o = a.object("options");
      auto node = std::make_shared<MenuNode>();
      node->kind = kind == "Icon" ? "MenuItem" : kind;
      node->text = item_text(text_option(o, "text"));
      node->enabled = option_flag(o, "enabled", true);
      node->checked = option_flag(o, "checked", false);
      if (auto acc = text_option(o, "accelerator"); !acc.empty()) node->accelerator = item_accelerator(std::move(acc));
      std::string id = o.contains("id") && o["id"].is_string() ? item_id(o["id"].get<std::string>()) : std::string();
      if (kind == "Predefined") {
        auto role = roles().find(text_option(o, "item"));
        if (role == roles().end()) refuse(fmt::format("unknown predefined menu item: {}", text_option(o, "item")));
        node->role = role->second;
      }
      // Its own memory before it is held anywhere (a default id is short).
      hold_own(*node, own_bytes(std::max<std::size_t>(id.size(), 24), node->text.size(), node->accelerator),
               a.call());
      node->rid = resources(app())->add(a, node);
      node->id = !id.empty() ? std::move(id) : "m" + std::to_string(node->rid);
      if (auto items = o.find("items"); items != o.end() && items->is_array()) {
        if (!is_container(*node)) refuse("only menus and submenus hold items");
        try {
          check_menu_size(0, items->size());
          make_room(*node, items->size(), a.call());
          auto added = resolve(a, *items);
          check_insertion(*node, added);
          node->items.assign(added.begin(), added.end());
        } catch (const CallError&) {
          resources(app())->close(owner(a), node->rid);
          throw;
        }
        link_all(node->items, node, 1);
      }
      remember(node, owner(a));
      return OrderedJson::array({node->rid, node->id});
    });
    on("create_default", [this](const Args& a) {
      auto make = [&](std::string kind, std::string text, std::string role = {}) {
        auto n = std::make_shared<MenuNode>();
        n->kind = std::move(kind);
        n->text = std::move(text);
        n->role = std::move(role);
        hold_own(*n, own_bytes(24, n->text.size(), std::nullopt), a.call());
        n->rid = resources(app())->add(a, n);
        n->id = "m" + std::to_string(n->rid);
        remember(n, owner(a));
        return n;
      };
      auto root = make("Menu", "");
      auto edit = make("Submenu", "Edit");
      make_room(*edit, 7, a.call());
      for (const char* r : {"undo", "redo", "separator", "cut", "copy", "paste", "select_all"}) {
        edit->items.push_back(make("Predefined", "", r));
      }
      auto window = make("Submenu", "Window");
      make_room(*window, 4, a.call());
      for (const char* r : {"minimize", "maximize", "separator", "close_window"}) {
        window->items.push_back(make("Predefined", "", r));
      }
      make_room(*root, 2, a.call());
      root->items = {edit, window};
      for (const auto& sub : {edit, window}) link_all(sub->items, sub, 1);
      link_all(root->items, root, 1);
      return OrderedJson::array({root->rid, root->id});
    });
    auto insert = [this](const char* name, int where) {
      on(name, [this, where](const Args& a) {
        auto menu = container(a);
        check_menu_size(menu->items.size(), list_length(a.call(), "items"));
        const Json& list = a.any("items");
        if (!list.is_array()) a.invalid("items", "invalid type: expected a list of resource ids");
        check_menu_size(menu->items.size(), list.size());
        std::size_t at = where < 0 ? 0 : where > 0 ? menu->items.size() : position(a, menu->items.size());
        make_room(*menu, list.size(), a.call());
        std::vector<std::shared_ptr<MenuNode>> added;
        try {
          added = resolve(a, list);
          check_insertion(*menu, added);
        } catch (const CallError&) {
          settle(*menu);
          throw;
        }
        const auto first = menu->items.begin() + static_cast<std::ptrdiff_t>(at);
        menu->items.insert(first, added.begin(), added.end());
        link_all(added, menu, 1);
        try {
          check_shown_menus();
        } catch (const CallError&) {
          const auto from = menu->items.begin() + static_cast<std::ptrdiff_t>(at);
          menu->items.erase(from, from + static_cast<std::ptrdiff_t>(added.size()));
          link_all(added, menu, -1);
          settle(*menu);
          throw;
        }
        refresh(*menu);
        return OrderedJson(nullptr);
      });
    };
    insert("prepend", -1);
    insert("append", 1);
    insert("insert", 0);
    on("remove", [this](const Args& a) {
      auto menu = container(a);
      auto target = item(a, a.any("item"));
      const auto removed = std::erase(menu->items, target);
      link(*target, menu, -static_cast<std::ptrdiff_t>(removed));
      settle(*menu);
      refresh(*menu);
      return OrderedJson(nullptr);
    });
    on("remove_at", [this](const Args& a) {
      auto menu = container(a);
      std::size_t at = position(a, menu->items.size());
      if (at >= menu->items.size()) return OrderedJson(nullptr);
      auto removed = menu->items[at];
      menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(at));
      link(*removed, menu, -1);
      settle(*menu);
      refresh(*menu);
      return describe(*removed);
    });
    // Written straight as text against the page budget: a menu may hold
    // more references than a reply tree should. A long list is written off
    // the main thread from a copy.
    on("items", [this](const Args& a) -> std::optional<OrderedJson> {
      auto menu = container(a);
      if (items_text_bound(menu->items) <= kItemsInPlaceBytes) {
        ReplyText reply(a.call(), std::chrono::milliseconds(0));
        write_items(reply, menu->items);
        std::move(reply).answer();
      } else {
        list_elsewhere(a.call(), *menu);
      }
      return std::nullopt;
    });
    on("get", [this](const Args& a) {
      std::string id = a.string("id");
      for (const auto& n : container(a)->items) {
        if (n->id == id) return describe(*n);
      }
      return OrderedJson(nullptr);
    });
    on("text", [this](const Args& a) { return OrderedJson(node(a)->text); });
    on("set_text", [this](const Args& a) {
      std::string text = item_text(a.string("text"));
      return change(a, [&](MenuNode& n) {
        hold_own(n, own_bytes(n.id.size(), text.size(), n.accelerator), a.call());
        n.text = std::move(text);
      });
    });
    on("is_enabled", [this](const Args& a) { return OrderedJson(node(a)->enabled); });
    on("set_enabled", [this](const Args& a) { return change(a, [&](MenuNode& n) { n.enabled = a.boolean("enabled"); }); });
    on("is_checked", [this](const Args& a) { return OrderedJson(check_item(a)->checked); });
    on("set_checked", [this](const Args& a) {
      auto n = check_item(a);
      n->checked = a.boolean("checked");
      refresh(*n);
      return OrderedJson(nullptr);
    });
    on("set_accelerator", [this](const Args& a) {
      std::optional<std::string> accelerator = item_accelerator(a.opt_string("accelerator"));
      return change(a, [&](MenuNode& n) {
        hold_own(n, own_bytes(n.id.size(), n.text.size(), accelerator), a.call());
        n.accelerator = std::move(accelerator);
      });
    });
    on("set_icon", [this](const Args& a) -> std::optional<OrderedJson> {
      (void)node(a);
      refuse("menu item icons are not supported by this window system");
    });
    on("set_as_app_menu", [this](const Args& a) {
      auto menu = container(a);
      check_shown_size(*menu);
      if (auto st = app().set_app_menu(to_menu(*menu)); !st) refuse(st.error());
      std::lock_guard lock(mu_);
      shown_[""] = menu;
      stale_.erase("");
      return OrderedJson(nullptr);
    });
    on("set_as_window_menu", [this](const Args& a) {
      auto menu = container(a);
      check_shown_size(*menu);
      std::string label = a.label("window");
      auto window = app().get_window(label);
      if (!window) refuse(fmt::format("window not found: {}", label));
      if (auto st = window->set_menu(to_menu(*menu)); !st) refuse(st.error());
      std::lock_guard lock(mu_);
      shown_[label] = menu;
      stale_.erase(label);
      return OrderedJson(nullptr);
    });
    // Menus of another platform's menu bar: nothing to do here.
    for (const char* name : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}) {
      on(name, [this](const Args& a) {
        (void)container(a);
        return OrderedJson(nullptr);
      });
    }
    on("popup", [this](const Args& a) {
      auto menu = container(a);
      check_shown_size(*menu);
      std::string label = a.label("window");
      auto window = app().get_window(label);
      if (!window) refuse(fmt::format("window not found: {}", label));
      platform::LogicalPosition at;
      if (const Json* p = a.find("at")) {
        if (!p->is_object() || !p->contains("x") || !p->contains("y") || !(*p)["x"].is_number() || !(*p)["y"].is_number()) {
          a.invalid("at", "expected {\"x\", \"y\"} in logical pixels");
        }
        at = {(*p)["x"].get<double>(), (*p)["y"].get<double>()};
      }
      if (auto st = window->popup_menu(to_menu(*menu), at); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
  }

  // A page's item was activated: tell the page's window.
  void activated(const platform::MenuEvent& event) {
    if (event.id.rfind(kIdPrefix, 0) != 0) return;
    std::shared_ptr<MenuNode> n;
    std::string label;
    {
      std::lock_guard lock(mu_);
      auto it = nodes_.find(event.id.substr(kIdPrefix.size()));
      if (it == nodes_.end()) return;
      n = it->second.node.lock();
      label = it->second.owner;
    }
    if (!n) return;
    if (n->kind == "Check") {
      n->checked = !n->checked;
      refresh(*n);  // every other place that shows the item
    }
    (void)app().emit_to(label, "menu://activated", OrderedJson{{"id", n->id}});
  }

 private:
  static std::string owner(const Args& a) { return a.call().webview().window_label; }
  static std::string text_option(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) refuse(fmt::format("option `{}` must be a string", key));
    return it->get<std::string>();
  }
  std::shared_ptr<MenuNode> item(const Args& a, const Json& rid) const {
    if (!rid.is_number_unsigned()) a.invalid("items", "invalid type: expected a resource id");
    return resources(app())->get<MenuNode>(owner(a), rid.get<std::uint64_t>());
  }
  // The items of `list`, each resource id looked up once however often it
  // is named.
  std::vector<std::shared_ptr<MenuNode>> resolve(const Args& a, const Json& list) const {
    std::vector<std::shared_ptr<MenuNode>> out;
    out.reserve(list.size());
    std::unordered_map<std::uint64_t, std::shared_ptr<MenuNode>> found;
    for (const auto& rid : list) {
      if (!rid.is_number_unsigned()) a.invalid("items", "invalid type: expected a resource id");
      auto [it, fresh] = found.try_emplace(rid.get<std::uint64_t>());
      if (fresh) it->second = item(a, rid);
      out.push_back(it->second);
    }
    return out;
  }
  std::shared_ptr<MenuNode> node(const Args& a) const { return resources(app())->get<MenuNode>(owner(a), a.rid()); }
  std::shared_ptr<MenuNode> container(const Args& a) const {
    auto n = node(a);
    if (!is_container(*n)) refuse(fmt::format("resource id {} is not a menu", n->rid));
    return n;
  }
  std::shared_ptr<MenuNode> check_item(const Args& a) const {
    auto n = node(a);
    if (n->kind != "Check") refuse(fmt::format("resource id {} is not a check item", n->rid));
    return n;
  }
  static std::size_t position(const Args& a, std::size_t size) {
    std::int64_t at = a.integer("position");
    if (at < 0 || static_cast<std::size_t>(at) > size) a.invalid("position", "out of range");
    return static_cast<std::size_t>(at);
  }
  OrderedJson change(const Args& a, const std::function<void(MenuNode&)>& f) {
    auto n = node(a);
    f(*n);
    refresh(*n);
    return nullptr;
  }
  // Answers `items` of `menu` from a copy of its list written on the
  // blocking pool. The copy, and the call while it waits, hold page memory
  // (taken here without waiting); the text waits for room as other replies
  // written off the main thread do.
  void list_elsewhere(const platform::CommandCall& call, const MenuNode& menu) const {
    if (app().runtime().is_shutting_down()) {
      refuse(fmt::format("{} is not run: the application is shutting down", call.name()));
    }
    auto copy = std::make_shared<ItemsCopy>();
    hold_memory(copy->memory, menu.items.size() * sizeof(menu.items[0]) + kLaneCallBytes, call,
                std::chrono::milliseconds(0));
    copy->items = menu.items;
    auto owned = std::make_shared<const platform::CommandCall>(call);
    auto job = app().runtime().spawn_blocking([app = app(), owned, copy = std::move(copy)]() mutable {
      try {
        ReplyText reply(*owned, platform::kPageMemoryWait);
        write_items(reply, copy->items);
        std::move(reply).answer();
      } catch (const CallError& e) {
        try {
          owned->reject(e.message);
        } catch (...) {
          commands::reject_thrown(*owned, std::current_exception());
        }
      } catch (...) {
        commands::reject_thrown(*owned, std::current_exception());
      }
      // The copy may hold the last reference to an item (a menu whose items
      // change when it goes): it is let go on the main thread.
      (void)app.loop().post([copy = std::move(copy)] {});
    });
    // The runtime began shutting down after the check above: the job never
    // runs, so the call is answered here.
    if (job.failed_now()) refuse(fmt::format("{} is not run: the application is shutting down", call.name()));
  }
  void remember(const std::shared_ptr<MenuNode>& n, const std::string& owner) {
    std::lock_guard lock(mu_);
    nodes_[std::to_string(n->rid)] = Known{n, owner};
  }
  // Refuses when a menu that is shown has grown past what a menu may show.
  void check_shown_menus() {
    std::map<std::string, std::shared_ptr<MenuNode>> shown;
    {
      std::lock_guard lock(mu_);
      shown = shown_;
    }
    for (const auto& [label, menu] : shown) check_shown_size(*menu);
  }
  // Marks the shown menus that hold `changed` (or are it) to be shown again
  // with their changes. They are sent once for all the changes made before
  // the main thread's next turn: a burst of changes copies each menu once,
  // and a change sends only the menus that show it.
  void refresh(const MenuNode& changed) {
    const auto holders = self_and_holders(changed);
    bool post = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [label, menu] : shown_) {
        if (holders.contains(menu.get())) stale_.insert(label);
      }
      post = !stale_.empty() && !flush_posted_;
      flush_posted_ = flush_posted_ || post;
    }
    if (post) {
      (void)app().loop().post([app = app()] {
        if (auto f = std::dynamic_pointer_cast<MenuFacility>(app.facility("menu"))) f->flush();
      });
    }
  }
  // Shows the menus marked since the last time again.
  void flush() {
    std::vector<std::pair<std::string, std::shared_ptr<MenuNode>>> due;
    {
      std::lock_guard lock(mu_);
      flush_posted_ = false;
      for (const auto& label : stale_) {
        if (auto it = shown_.find(label); it != shown_.end()) due.emplace_back(label, it->second);
      }
      stale_.clear();
    }
    for (const auto& [label, menu] : due) {
      if (label.empty()) {
        (void)app().set_app_menu(to_menu(*menu));
      } else if (auto w = app().get_window(label)) {
        (void)w->set_menu(to_menu(*menu));
      }
    }
  }

  struct Known {
    std::weak_ptr<MenuNode> node;
    std::string owner;
  };
  std::mutex mu_;
  std::map<std::string, Known> nodes_;
  std::map<std::string, std::shared_ptr<MenuNode>> shown_;
  // The shown menus (by label, "" for the application's) changed since they
  // were last sent, and whether their sending is on its way.
  std::set<std::string> stale_;
  bool flush_posted_ = false;
};

}  // namespace

std::shared_ptr<TableFacility> make_menu_facility() { return std::make_shared<MenuFacility>(); }

void menu_item_activated(const platform::AppHandle& app, const platform::MenuEvent& event) {
  if (auto f = std::dynamic_pointer_cast<MenuFacility>(app.facility("menu"))) f->activated(event);
}

}  // namespace quorlin::shell::facilities
