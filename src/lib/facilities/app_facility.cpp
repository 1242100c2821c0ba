// "app": what the application is.
#include <atomic>

#include "lib/facilities/all.h"

namespace quorlin::shell::facilities {

namespace {
class AppFacility final : public TableFacility {
 public:
  AppFacility() : TableFacility("app") {
    on("bundle_type", [](const Args&) { return OrderedJson(nullptr); });
    on("framework_version", [this](const Args&) { return OrderedJson(app().info().version); });
    on("identifier", [this](const Args&) { return OrderedJson(app().info().identifier); });
    on("name", [this](const Args&) { return OrderedJson(app().info().product_name); });
    on("version", [this](const Args&) { return OrderedJson(app().info().version); });
    on("supports_multiple_windows", [](const Args&) { return OrderedJson(true); });
    // Application-level listeners (a mobile back button and the like): this
    // platform raises none, so registering only hands out an id.
    on("register_listener", [this](const Args& a) {
      (void)a.string("event");
      return OrderedJson(next_++);
    });
    on("remove_listener", [](const Args& a) {
      (void)a.string("event");
      (void)a.integer("id");
      return OrderedJson(nullptr);
    });
  }

 private:
  std::atomic<std::uint64_t> next_{1};
};
}  // namespace

std::shared_ptr<TableFacility> make_app_facility() { return std::make_shared<AppFacility>(); }

}  // namespace quorlin::shell::facilities
