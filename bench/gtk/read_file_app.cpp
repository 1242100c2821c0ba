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
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_app.h"
#include "gtk_pump.h"

using namespace quorlin;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gtk_read_file_app DATA_ROOT FILE\n");
    return 2;
  }
  const std::filesystem::path root = argv[1], file = argv[2];
  auto harness = bench::open_bench_app("gtk_read_file_app", root, "read");
  if (!harness) return 1;
  platform::AppHandle& app = harness->app;
  const std::filesystem::path picked = app.dirs().local_data / "picked.bin";
  std::filesystem::create_directories(picked.parent_path());
  std::filesystem::copy_file(file, picked, std::filesystem::copy_options::overwrite_existing);

  WebKitWebView* view = bench::open_page_window(*harness, "main", "/read.html");
  if (view == nullptr) return 1;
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
