// The application's side of the write benchmark: the assembled application
// on the real window system, two windows on pages of its own scheme. One
// page makes its calls while the other asks app.getVersion() every 50 ms; a
// 10 ms source on the main thread keeps its longest stall. By MODE:
//   write     (the default) one fs.writeFile of 64 MiB; prints "write
//             SECONDS STALL_MS WAIT_MS LENGTH" (the bytes on disk);
//   args      one call (app.getVersion) whose arguments are 64 MiB of text
//             less 64 bytes; prints "args SECONDS STALL_MS WAIT_MS GROWN_MIB
//             OK" (OK: 1 when answered with the version);
//   writes16  sixteen fs.writeFile of 64 MiB at once, to files of their
//             own; prints "writes16 SECONDS STALL_MS WAIT_MS GROWN_MIB
//             EXACT" (how many files hold 64 MiB).
// SECONDS is the page's own time, WAIT_MS the other window's longest wait,
// GROWN_MIB how far the UI process's peak resident size rose above its size
// before the calls. It then keeps running until it is ended, so that its
// processes can be measured.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_app.h"
#include "gtk_pump.h"

using namespace quorlin;

namespace {

gint64 g_last_tick = 0;
gint64 g_stall = 0;

// A field of /proc/self/status, in KiB.
double status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "write";
  if ((argc != 2 && argc != 3) || (mode != "write" && mode != "args" && mode != "writes16")) {
    std::fprintf(stderr, "usage: gtk_write_file_app DATA_ROOT [write|args|writes16]\n");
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
    window.__args = {pad: "x".repeat(64 * 1024 * 1024 - 64 - '{"pad":""}'.length)};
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
  // The page's calls of the mode: their time, and whether each was answered
  // as it should be.
  const char* calls = R"JS(await window.__QUORLIN__.fs.writeFile({0}, window.__bytes); const ok = 1;)JS";
  if (mode == "args") {
    calls = R"JS(const v = await window.__QUORLIN_IPC__.invoke("plugin:app|version", window.__args);
      const ok = typeof v === "string" ? 1 : 0;)JS";
  } else if (mode == "writes16") {
    calls = R"JS(const all = [];
      for (let i = 0; i < 16; ++i) all.push(window.__QUORLIN__.fs.writeFile({0} + "." + i, window.__bytes));
      await Promise.all(all); const ok = 1;)JS";
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before_kib = status_kib("VmRSS:");
  auto got = testing::run_in_page(view, fmt::format(R"JS(
    const start = performance.now();
    {1}
    return [(performance.now() - start) / 1000, ok];)JS",
                                                    nlohmann::json(written.string()).dump(),
                                                    fmt::format(fmt::runtime(calls), nlohmann::json(written.string()).dump())),
                                  std::chrono::seconds(300));
  const double grown_mib = (status_kib("VmHWM:") - before_kib) / 1024.0;
  // A last round trip of the other window, then its longest wait.
  testing::pump_until([] { return false; }, std::chrono::seconds(1));
  auto waited = testing::run_in_page(watch, "window.__watching = false; return window.__longest;");
  if (!got || !got->is_array() || !waited || !waited->is_number()) {
    std::fprintf(stderr, "gtk_write_file_app: the page's calls failed\n");
    return 1;
  }
  const double seconds = (*got)[0].get<double>(), stall = static_cast<double>(g_stall) / 1000.0;
  std::error_code ec;
  if (mode == "write") {
    const auto length = std::filesystem::file_size(written, ec);
    std::printf("write %.3f %.1f %.1f %llu\n", seconds, stall, waited->get<double>(),
                static_cast<unsigned long long>(ec ? 0 : length));
  } else if (mode == "args") {
    std::printf("args %.3f %.1f %.1f %.1f %d\n", seconds, stall, waited->get<double>(), grown_mib,
                (*got)[1].get<int>());
  } else {
    int exact = 0;
    for (int i = 0; i < 16; ++i) {
      const auto length = std::filesystem::file_size(written.string() + "." + std::to_string(i), ec);
      exact += !ec && length == 64ull * 1024 * 1024;
    }
    std::printf("writes16 %.3f %.1f %.1f %.1f %d\n", seconds, stall, waited->get<double>(), grown_mib, exact);
  }
  std::fflush(stdout);
  testing::pump_until([] { return false; }, std::chrono::seconds(600));
  return 0;
}
