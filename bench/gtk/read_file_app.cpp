// The application's side of the read benchmark: the assembled application on
// the real window system, one window on a page of its own scheme, the file
// copied into the fs scope; the page reads it whole with fs.readFile. Prints
// "read SECONDS LENGTH" (the page's own time from the call to the
// Uint8Array) and then keeps running until it is ended, so that its
// processes can be measured.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assets/web_assets.h"
#include "gtk_pump.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "lib/run.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/gtk/gtk_platform.h"

using namespace quorlin;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gtk_read_file_app DATA_ROOT FILE\n");
    return 2;
  }
  const std::filesystem::path root = argv[1], file = argv[2];
  auto context = shell::build_application_context(&assets::web_assets(), &assets::icon_assets());
  platform::GtkPlatform::Options options;
  options.app.info = {context->config.identifier, context->config.product_name, context->config.version};
  options.app.dirs = platform::AppDirs::under_root(root);
  options.app.log_to_stdout = false;
  auto opened = platform::GtkPlatform::open(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "gtk_read_file_app: %s\n", opened.error().c_str());
    return 1;
  }
  std::unique_ptr<platform::GtkPlatform> gtk = std::move(opened.value());
  platform::AppHandle app = gtk->app();
  shell::assemble_application(app, context, std::make_shared<platform::MemoryCredentialStore>());
  app.set_asset_handler([](const std::string&) {
    platform::WindowSystemHost::AssetResponse out;
    out.status = 200;
    out.mime_type = "text/html";
    out.body = "<!doctype html><title>read</title>";
    return out;
  });
  const std::filesystem::path picked = app.dirs().local_data / "picked.bin";
  std::filesystem::create_directories(picked.parent_path());
  std::filesystem::copy_file(file, picked, std::filesystem::copy_options::overwrite_existing);

  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = platform::WebviewUrl::app("/read.html");
  spec.title = "read";
  spec.inner_size = platform::LogicalSize{640, 480};
  if (!app.build_window(spec)) return 1;
  WebKitWebView* view = gtk->windows().web_view("main");
  if (!testing::pump_until([&] { return webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view); })) return 1;
  auto got = testing::run_in_page(view, fmt::format(R"JS(
    const start = performance.now();
    const bytes = await window.__QUORLIN__.fs.readFile({});
    return [(performance.now() - start) / 1000, bytes.length];)JS",
                                                    nlohmann::json(picked.string()).dump()));
  if (!got || !got->is_array()) {
    std::fprintf(stderr, "gtk_read_file_app: the page's read failed\n");
    return 1;
  }
  std::printf("read %.3f %llu\n", (*got)[0].get<double>(), (*got)[1].get<unsigned long long>());
  std::fflush(stdout);
  testing::pump_until([] { return false; }, std::chrono::seconds(600));
  return 0;
}
