/*
 * Builds the running application from its prepared context. assemble_application installs, in
 * order, the facilities, the second-launch handler, deep links, the updater, the command guard,
 * the recording manager, the menu and window listeners, the configuration and context, an optional
 * file-system scope and credential store, then the access policy, the local-page rule and the
 * asset handler. The anonymous AssetServer bundles the context with the CSP directives and
 * modifiable directive names computed once, and serve_asset answers each asset request from that
 * bundle. The second-launch handler and the window listener hold the core weakly, so they do not
 * keep it alive.
 */
#include "lib/run.h"

#include "assets/serve.h"
#include "desktop/service.h"
#include "desktop/update_facility.h"
#include "lib/admission.h"
#include "lib/facilities.h"
#include "lib/facilities/all.h"
#include "manifest/app_origin.h"
#include "platform/credstore/credential_store.h"
#include "platform/deep_link.h"
#include "platform/log.h"
#include "platform/single_instance.h"
#include "recording/mod.h"
#include "util/url.h"
#include "windowing/window_events.h"

namespace quorlin::shell {

namespace {

// What serving needs of the configuration, prepared once.
struct AssetServer {
  std::shared_ptr<const ApplicationContext> context;
  // One entry per configured directive, name and sources, in configuration order.
  assets::CspPolicy csp;
  // Directive names serving may modify, derived from the configuration's no_modify_directives.
  std::vector<std::string> modifiable;
};

AssetServer make_asset_server(std::shared_ptr<const ApplicationContext> context) {
  // csp starts empty and is filled by the loop below.
  AssetServer server{context, {}, assets::modifiable_csp_directives(context->config.security.no_modify_directives)};
  for (const auto& directive : context->config.security.csp.directives) {
    server.csp.push_back({directive.name, directive.sources});
  }
  return server;
}

platform::WindowSystemHost::AssetResponse serve_asset(const AssetServer& server, const std::string& page) {
  platform::WindowSystemHost::AssetResponse out;
  auto url = url::Url::parse(page);
  // No loaded assets, a URL that does not parse, or one that is not an app page each give 404
  // before assets::serve runs.
  if (!server.context->assets || !url || !manifest::is_app_page(*url)) {
    out.status = 404;
    return out;
  }
  // Only the URL's path is served; each log line serving reports goes to debug under app_lib.
  auto response = assets::serve(*server.context->assets, url->pathname(), &server.csp, server.modifiable,
                                [](std::string_view line) { platform::log::debug("app_lib", "{}", line); });
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.body = std::move(response.body);
  out.mime_type = std::move(response.mime_type);
  return out;
}

}  // namespace

void assemble_application(const platform::AppHandle& app, std::shared_ptr<const ApplicationContext> context,
                          std::shared_ptr<platform::CredentialStore> credentials) {
  // Facilities come first; register_facility runs each one's setup before any of the state below
  // is managed.
  register_facilities(app);
  // Later launches reach the second-launch handler on the main thread.
  if (auto single = app.try_state<platform::SingleInstance>()) {
    // The weak pointer keeps the handler from holding the core alive; a launch arriving after the
    // core is gone is dropped.
    std::weak_ptr<platform::AppCore> weak = app.core();
    single->set_handler([weak](const platform::LaunchRequest& launch) {
      auto core = weak.lock();
      if (!core) return;
      platform::AppHandle a(core);
      // The launch is copied into the posted task, so it outlives the handler's argument.
      a.loop().post([a, launch] { desktop::handle_second_instance(a, launch.args, launch.cwd); });
    });
  }
  // Until this line no DeepLinks state exists, so an earlier take_launch_links finds none and does
  // nothing.
  app.manage(std::make_shared<platform::DeepLinks>(context->config.deep_link.desktop_schemes));
  // The updater, with accept_update_version as its comparator.
  desktop::register_update_facility(app, context->config.updater);
  // Every command without the plugin: prefix reaches guard_invoke, but only after the core's
  // local-page check passes.
  app.set_command_handler([app](const platform::CommandCall& call) { return guard_invoke(app, call); });
  app.manage(std::make_shared<recording::RecordingManager>());
  app.on_menu_event([](const platform::AppHandle& a, const platform::MenuEvent& e) {
    // The desktop handler sees each menu event before the facilities do.
    desktop::handle_menu_event(a, e);
    facilities::menu_item_activated(a, e);
  });
  std::weak_ptr<platform::AppCore> weak_core = app.core();
  app.on_window_event([weak_core](const platform::Window& window, const platform::WindowEvent& e) {
    windowing::handle_window_event(window, e);
    using Kind = platform::WindowEvent::Kind;
    // Only Destroyed and PageGone reach the facilities; the last argument tells them whether the
    // window itself is gone or only its page.
    if (e.kind != Kind::Destroyed && e.kind != Kind::PageGone) return;
    auto core = weak_core.lock();
    if (!core) return;
    facilities::page_gone(platform::AppHandle(core), window.label(), e.kind == Kind::Destroyed);
  });
  app.manage(std::make_shared<manifest::AppConfiguration>(context->config));
  // The same context object is managed as a mutable ApplicationContext; the cast makes no copy.
  app.manage(std::const_pointer_cast<ApplicationContext>(context));
  // The file-system facility's scope, resolved against the application's
  // folders; the attachment picker admits picked files into it.
  if (const auto* fs_scope = context->access.facility_scope("fs")) {
    const auto& d = app.dirs();
    app.manage(std::make_shared<manifest::FileSystemScope>(
        *fs_scope, manifest::AppDirs{d.data, d.local_data, d.config, d.cache, d.log}));
  }
  // A null credential store leaves none managed.
  if (credentials) app.manage<platform::CredentialStore>(std::move(credentials));
  app.set_access_policy([context](const std::string& key, const platform::WebviewInfo& webview) {
    // Any admission reason other than kGranted refuses the key.
    return context->access.check(key, webview.window_label, webview.url.parsed(), webview.label).reason ==
           manifest::AdmissionReason::kGranted;
  });
  app.set_local_page_rule([context](const platform::PageUrl& page) {
    // The command guard checks development-server pages again.
    const url::Url* parsed = page.parsed();
    // A page whose URL did not parse is never local.
    return parsed != nullptr && (manifest::is_app_page(*parsed) || is_dev_server_page(*parsed, context->config));
  });
  // The asset server is built once here and moved into the handler; every request reuses its CSP
  // list.
  app.set_asset_handler([server = make_asset_server(context)](const std::string& page) {
    return serve_asset(server, page);
  });
}

}  // namespace quorlin::shell
