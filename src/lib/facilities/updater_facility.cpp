// "updater": the page's own update check and installation on
// platform::Updater. The network work runs on the blocking pool; the found
// update is held in the resource table.
#include <fmt/format.h>

#include "lib/commands/arguments.h"
#include "lib/facilities/all.h"
#include "platform/updater.h"

namespace quorlin::shell::facilities {

namespace {

class UpdaterFacility final : public TableFacility {
 public:
  UpdaterFacility() : TableFacility("updater") {
    on("check", [this](const Args& a) -> std::optional<OrderedJson> {
      (void)a.object("options");
      auto updater = ready_updater();
      auto call = a.call();
      auto app_handle = app();
      const std::uint64_t document = a.document();
      spawn_answering(call, [updater, call, app_handle, document] {
        auto found = updater->check(app_handle.info().version);
        if (!found) {
          call.reject(found.error());
          return;
        }
        if (!*found) {
          call.resolve(nullptr);
          return;
        }
        auto record = std::make_shared<platform::UpdateRecord>(std::move(**found));
        // Refused when the calling page went meanwhile ("has gone").
        OrderedJson info = {{"rid", resources(app_handle)->add(call, document, record)},
                            {"currentVersion", app_handle.info().version},
                            {"version", record->version},
                            {"date", nullptr},
                            {"body", record->notes ? OrderedJson(*record->notes) : OrderedJson()},
                            {"rawJson", OrderedJson::object()}};
        call.resolve(std::move(info));
      });
      return std::nullopt;
    });
    on("download_and_install", [this](const Args& a) -> std::optional<OrderedJson> {
      auto record = resources(app())->get<platform::UpdateRecord>(a.call().webview().window_label, a.rid());
      auto updater = ready_updater();
      auto call = a.call();
      spawn_answering(call, [updater, record, call] {
        auto done = updater->download_and_install(*record);
        if (!done) {
          call.reject(done.error());
        } else if (*done == platform::Updater::Installed::kReturned) {
          call.resolve(nullptr);
        }  // kExiting: the application ends; the call is not answered
      });
      return std::nullopt;
    });
    // The updater verifies and installs in one step: downloading without
    // installing (and installing a separate download) is not offered.
    for (const char* name : {"download", "install"}) {
      on(name, [this, name](const Args& a) -> std::optional<OrderedJson> {
        (void)resources(app())->get<platform::UpdateRecord>(a.call().webview().window_label, a.rid());
        refuse(fmt::format("updater|{} is not supported: use download_and_install", name));
      });
    }
  }

 private:
  // Runs `task` on the runtime; whatever it throws (a refusal, or memory
  // running short) is the call's answer, and a call the runtime no longer
  // takes is answered that it is not run.
  template <class Task>
  void spawn_answering(const platform::CommandCall& call, Task task) const {
    const bool started = app().runtime().spawn([call, task = std::move(task)] {
      try {
        task();
      } catch (...) {
        reject_caught(call, std::current_exception());
      }
    });
    if (!started) refuse(fmt::format("{} is not run: the application is shutting down", call.name()));
  }

  std::shared_ptr<platform::Updater> ready_updater() const {
    auto updater = app().try_state<platform::Updater>();
    if (!updater) refuse("the updater is not set up");
    if (auto st = updater->ready(); !st) refuse(st.error());
    return updater;
  }
};

}  // namespace

std::shared_ptr<TableFacility> make_updater_facility() { return std::make_shared<UpdaterFacility>(); }

}  // namespace quorlin::shell::facilities
