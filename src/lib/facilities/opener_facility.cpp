// "opener": links and files handed to the system. A link must pass the
// opener's scopes (its facility scope and the numbered scopes of the grants
// that admitted the call); a path must pass the file-system scope. Each call
// runs off the main thread, on its page's lane: starting the system's
// opener (a fork and an exec, some milliseconds) holds no window.
#include <fmt/format.h>

#include "lib/context.h"
#include "lib/facilities/all.h"
#include "platform/opener.h"

namespace quorlin::shell::facilities {

namespace {

// Hands the link or path to the system's opener.
Status open_with_system(const platform::AppHandle& app, const std::string& target) {
  auto opener = app.try_state<platform::Opener>();
  if (!opener) return fail("the system opener is not available");
  return opener->open(target);
}

class OpenerFacility final : public TableFacility {
 public:
  OpenerFacility() : TableFacility("opener") {
    on_lane("open_url", [this](const Args& a) {
      std::string url = a.string("url");
      std::string with = a.opt_string("with").value_or("");
      auto context = app().try_state<ApplicationContext>();
      const auto& page = a.call().webview();
      bool allowed = false;
      if (context) {
        auto admission = context->access.check(a.call().name(), page.window_label, page.url.parsed(), page.label);
        allowed = admission.admitted() && manifest::url_scopes_allow(context->access.scopes_for(admission), url);
      }
      if (!allowed) refuse(manifest::open_url_refused_message(url, with));
      // Naming the program would let a page run any program on the link.
      if (!with.empty()) refuse(fmt::format("opening a link with a chosen program is not supported: {}", with));
      if (auto st = open_with_system(app(), url); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
    on_lane("open_path", [this](const Args& a) {
      std::filesystem::path p = scoped_path(app(), a.string("path"));
      if (a.opt_string("with")) refuse(fmt::format("opening a file with a chosen program is not supported"));
      if (auto st = open_with_system(app(), p.string()); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
    // The system opener cannot select an item, so the folder holding it is
    // opened instead.
    on_lane("reveal_item_in_dir", [this](const Args& a) {
      std::filesystem::path p = scoped_path(app(), a.string("path"));
      if (a.opt_string("with")) refuse(fmt::format("opening a file with a chosen program is not supported"));
      std::filesystem::path folder = p.has_relative_path() ? p.parent_path() : p;
      if (auto st = open_with_system(app(), folder.string()); !st) refuse(st.error());
      return OrderedJson(nullptr);
    });
  }
};

}  // namespace

std::shared_ptr<TableFacility> make_opener_facility() { return std::make_shared<OpenerFacility>(); }

}  // namespace quorlin::shell::facilities
