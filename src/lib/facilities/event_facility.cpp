// "event": pages emit and listen on the application's one event bus
// (AppHandle::emit / emit_to / listen), the bus the native side emits on.
#include <fmt/format.h>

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

class EventFacility final : public TableFacility {
 public:
  EventFacility() : TableFacility("event") {
    on("emit", [this](const Args& a) {
      std::string name = event_name(a);
      if (auto st = app().emit(name, OrderedJson(a.any("payload"))); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
    on("emit_to", [this](const Args& a) {
      std::string name = event_name(a);
      std::string target = a.string("target");
      if (auto st = app().emit_to(target, name, OrderedJson(a.any("payload"))); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
    // Events reach every page through the transport; the page keeps its own
    // handlers. The native side keeps which page listens to what by id.
    on("listen", [this](const Args& a) {
      std::string name = event_name(a);
      std::lock_guard lock(mu_);
      std::uint64_t id = next_++;
      listeners_[id] = {a.call().webview().window_label, name};
      return OrderedJson(id);
    });
    on("unlisten", [this](const Args& a) {
      std::string name = event_name(a);
      std::uint64_t id = a.rid("eventId");
      std::lock_guard lock(mu_);
      auto it = listeners_.find(id);
      if (it != listeners_.end() && it->second.first == a.call().webview().window_label && it->second.second == name) {
        listeners_.erase(it);
      }
      return OrderedJson(nullptr);
    });
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> listeners_;
  std::uint64_t next_ = 1;
};

}  // namespace

std::shared_ptr<TableFacility> make_event_facility() { return std::make_shared<EventFacility>(); }

}  // namespace quorlin::shell::facilities
