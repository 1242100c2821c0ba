// The application's side of the write benchmark: the assembled application
// on the real window system, two windows on pages of its own scheme. One
// page writes 64 MiB with fs.writeFile while the other asks
// app.getVersion() every 50 ms; a 10 ms source on the main thread keeps its
// longest stall. Prints "write SECONDS STALL_MS WAIT_MS LENGTH" (the page's
// own time for the write, the main thread's longest stall, the other
// window's longest wait, the bytes on disk) and then keeps running until it
// is ended, so that its processes can be measured.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_app.h"
#include "gtk_pump.h"

using namespace quorlin;

namespace {

gint64 g_last_tick = 0;
gint64 g_stall = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_write_file_app DATA_ROOT\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto harness = bench::open_bench_app("gtk_write_file_app", root, "write");
  if (!harness) return 1;
  platform::AppHandle& app = harness->app;
  const std::filesystem::path written = app.dirs().local_data / "written.bin";
  std::filesystem::create_directories(written.parent_path());

  WebKitWebView* view = bench::open_page_window(*harness, "main", "/write.html");
  WebKitWebView* watch = bench::open_page_window(*harness, "main-watch", "/write.html");
  if (view == nullptr || watch == nullptr) return 1;
  if (!testing::run_in_page(view, R"JS(
    window.__bytes = new Uint8Array(64 * 1024 * 1024);
    for (let i = 0; i < window.__bytes.length; i += 4096) window.__bytes[i] = i & 255;
    return true;)JS")) {
    return 1;
  }
  (void)testing::run_in_page(watch, R"JS(
    window.__longest = 0; window.__watching = true;
    (async () => {
      while (window.__watching) {
        const start = performance.now();
        await window.__QUORLIN__.app.getVersion();
        window.__longest = Math.max(window.__longest, performance.now() - start);
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
    return null;)JS");
  g_timeout_add(10, [](gpointer) -> gboolean {
    const gint64 now = g_get_monotonic_time();
    if (g_last_tick != 0) g_stall = std::max(g_stall, now - g_last_tick);
    g_last_tick = now;
    return G_SOURCE_CONTINUE;
  }, nullptr);
  auto got = testing::run_in_page(view, fmt::format(R"JS(
    const start = performance.now();
    await window.__QUORLIN__.fs.writeFile({}, window.__bytes);
    return (performance.now() - start) / 1000;)JS",
                                                    nlohmann::json(written.string()).dump()),
                                  std::chrono::seconds(300));
  // A last round trip of the other window, then its longest wait.
  testing::pump_until([] { return false; }, std::chrono::seconds(1));
  auto waited = testing::run_in_page(watch, "window.__watching = false; return window.__longest;");
  if (!got || !got->is_number() || !waited || !waited->is_number()) {
    std::fprintf(stderr, "gtk_write_file_app: the page's write failed\n");
    return 1;
  }
  std::error_code ec;
  const auto length = std::filesystem::file_size(written, ec);
  std::printf("write %.3f %.1f %.1f %llu\n", got->get<double>(), static_cast<double>(g_stall) / 1000.0,
              waited->get<double>(), static_cast<unsigned long long>(ec ? 0 : length));
  std::fflush(stdout);
  testing::pump_until([] { return false; }, std::chrono::seconds(600));
  return 0;
}
