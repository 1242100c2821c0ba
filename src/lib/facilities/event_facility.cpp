// "event": pages emit and listen on the application's one event bus
// (AppHandle::emit / emit_to / listen), the bus the native side emits on.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "lib/facilities/all.h"

namespace quorlin::shell::facilities {

namespace {

// Event names: letters, digits, "-", "/", ":" and "_", as the native side names its own.
std::string event_name(const Args& a) {
  std::string name = a.string("event");
  bool ok = !name.empty();
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                c == ':' || c == '_');
  }
  if (!ok) refuse("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

std::size_t quoted_bound(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (unsigned char c : s) n += c < 0x20 ? 5 : (c == '"' || c == '\\') ? 1 : 0;
  return n;
}

// At least as many bytes as `v` takes as JSON text (read from a page: at
// most kArgsMaxLevels deep).
std::size_t text_bound(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return quoted_bound(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : v) n += text_bound(item) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, item] : v.items()) n += quoted_bound(key) + 2 + text_bound(item);
      return n;
    }
    default:
      return 32;
  }
}

// What delivering a payload takes while it travels: its text and, for each
// receiving window in turn, the script that carries it there (the payload's
// tree is the arguments', held already). Held of the pages' budget until the
// delivery has been handed to every window; on the main thread, so without
// waiting for room.
platform::MemoryBudget::Lease hold_delivery(const Args& a, const Json& payload) {
  platform::MemoryBudget::Lease held = platform::page_memory().empty();
  hold_memory(held, 2 * text_bound(payload), a.call(), std::chrono::milliseconds(0));
  return held;
}

class EventFacility final : public TableFacility {
 public:
  EventFacility() : TableFacility("event") {
    on("emit", [this](const Args& a) {
      std::string name = event_name(a);
      const Json& payload = a.any("payload");
      auto held = hold_delivery(a, payload);
      if (auto st = app().emit(name, OrderedJson(payload)); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
    on("emit_to", [this](const Args& a) {
      std::string name = event_name(a);
      std::string target = a.string("target");
      const Json& payload = a.any("payload");
      auto held = hold_delivery(a, payload);
      if (auto st = app().emit_to(target, name, OrderedJson(payload)); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
    // Events reach every page through the transport; the page keeps its own
    // handlers. The native side keeps which page listens to what by id.
    on("listen", [this](const Args& a) {
      std::string name = event_name(a);
      std::lock_guard lock(mu_);
      std::uint64_t id = next_++;
      const std::string& label = a.call().webview().window_label;
      held_bytes_ += label.size() + name.size();
      listeners_[id] = {label, std::move(name)};
      // Pages that reload listen again without unlistening; the oldest
      // records go first. Only unlisten reads them, and unlistening an id
      // that is no longer known does nothing, as before.
      while (listeners_.size() > kMaxListenerRecords || held_bytes_ > kMaxListenerBytes) {
        auto oldest = listeners_.begin();
        held_bytes_ -= oldest->second.first.size() + oldest->second.second.size();
        listeners_.erase(oldest);
      }
      return OrderedJson(id);
    });
    on("unlisten", [this](const Args& a) {
      std::string name = event_name(a);
      std::uint64_t id = a.rid("eventId");
      std::lock_guard lock(mu_);
      auto it = listeners_.find(id);
      if (it != listeners_.end() && it->second.first == a.call().webview().window_label && it->second.second == name) {
        held_bytes_ -= it->second.first.size() + it->second.second.size();
        listeners_.erase(it);
      }
      return OrderedJson(nullptr);
    });
  }

 private:
  std::mutex mu_;
  // Which window listens to which event, by id: at most kMaxListenerRecords
  // records of at most kMaxListenerBytes of names together.
  static constexpr std::size_t kMaxListenerRecords = 65536;
  static constexpr std::size_t kMaxListenerBytes = 16 * 1024 * 1024;
  std::map<std::uint64_t, std::pair<std::string, std::string>> listeners_;
  std::size_t held_bytes_ = 0;
  std::uint64_t next_ = 1;
};

}  // namespace

std::shared_ptr<TableFacility> make_event_facility() { return std::make_shared<EventFacility>(); }

}  // namespace quorlin::shell::facilities
