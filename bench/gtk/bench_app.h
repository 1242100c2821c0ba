// The application's side of the page benchmarks: the assembled application
// on the real window system with its data under a folder of the benchmark's
// own, every page of its scheme an empty document, and windows opened on
// those pages.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "assets/web_assets.h"
#include "gtk_pump.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "lib/run.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/gtk/gtk_platform.h"

namespace quorlin::bench {

struct BenchApp {
  std::unique_ptr<platform::GtkPlatform> gtk;
  platform::AppHandle app;
};

// Opens the application with its data under `root`; its pages are empty
// documents titled `title`. Says why, as `program`, when it cannot.
inline std::optional<BenchApp> open_bench_app(const char* program, const std::filesystem::path& root,
                                              const std::string& title) {
  auto context = shell::build_application_context(&assets::web_assets(), &assets::icon_assets());
  platform::GtkPlatform::Options options;
  options.app.info = {context->config.identifier, context->config.product_name, context->config.version};
  options.app.dirs = platform::AppDirs::under_root(root);
  options.app.log_to_stdout = false;
  auto opened = platform::GtkPlatform::open(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", program, opened.error().c_str());
    return std::nullopt;
  }
  BenchApp out{std::move(opened.value()), {}};
  out.app = out.gtk->app();
  shell::assemble_application(out.app, context, std::make_shared<platform::MemoryCredentialStore>());
  out.app.set_asset_handler([title](const std::string&) {
    platform::WindowSystemHost::AssetResponse response;
    response.status = 200;
    response.mime_type = "text/html";
    response.body = "<!doctype html><title>" + title + "</title>";
    return response;
  });
  return out;
}

// Opens the window `label` on the application's page `path` and waits until
// it has loaded; null when it does not.
inline WebKitWebView* open_page_window(BenchApp& bench, const std::string& label, const std::string& path) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = platform::WebviewUrl::app(path);
  spec.title = label;
  spec.inner_size = platform::LogicalSize{640, 480};
  if (!bench.app.build_window(spec)) return nullptr;
  WebKitWebView* view = bench.gtk->windows().web_view(label);
  if (!testing::pump_until([&] { return webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view); })) {
    return nullptr;
  }
  return view;
}

}  // namespace quorlin::bench
