// "process": ending and restarting the application.
#include "lib/facilities/all.h"

namespace quorlin::shell::facilities {

namespace {
class ProcessFacility final : public TableFacility {
 public:
  ProcessFacility() : TableFacility("process") {
    on("exit", [this](const Args& a) {
      // Defaults to 0 and must fit an int before anything is answered.
      std::int64_t code = a.integer("code", 0);
      if (code < INT32_MIN || code > INT32_MAX) a.invalid("code", "invalid value: expected a 32-bit integer");
      // The call is answered before the exit or restart starts, so its reply is already out when
      // the application goes down.
      a.call().resolve(nullptr);
      app().exit(static_cast<int>(code));
      return std::optional<OrderedJson>();
    });
    on("restart", [this](const Args& a) {
      a.call().resolve(nullptr);
      app().restart();
      return std::optional<OrderedJson>();
    });
  }
};
}  // namespace

std::shared_ptr<TableFacility> make_process_facility() { return std::make_shared<ProcessFacility>(); }

}  // namespace quorlin::shell::facilities
