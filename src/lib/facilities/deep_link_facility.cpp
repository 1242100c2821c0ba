// "deep-link": the current link (the links the application was started or
// last woken with) on platform::DeepLinks.
#include "lib/facilities/all.h"
#include "platform/deep_link.h"

namespace quorlin::shell::facilities {

namespace {

class DeepLinkFacility final : public TableFacility {
 public:
  DeepLinkFacility() : TableFacility("deep-link") {
    on("get_current", [this](const Args&) {
      auto links = app().try_state<platform::DeepLinks>();
      if (!links) return OrderedJson(nullptr);
      auto current = links->current();
      if (!current) return OrderedJson(nullptr);
      OrderedJson list = OrderedJson::array();
      for (const auto& url : *current) list.push_back(url);
      return list;
    });
  }
};

}  // namespace

std::shared_ptr<TableFacility> make_deep_link_facility() { return std::make_shared<DeepLinkFacility>(); }

}  // namespace quorlin::shell::facilities
