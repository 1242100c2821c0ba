// A busy application's honest load through quorlin-headless (the load of
// tests/support/honest_load.h): 16 or 64 windows each write and read back
// files of 100 KiB-32 MiB, select up to 12,000 rows of 800 characters and
// take the pixels of 1-12 megapixel pictures, one call at a time 0-100 ms
// apart (half of their steps a picture), for ten minutes, beside a window calling `app|version` every 50 ms.
// The row's time is that window's 99th percentile; its counters: the calls
// answered, those refused (in all and of `image|rgba`), wrong answers, that
// window's longest wait, and the resident memory before the load, at its
// peak, and when it came back after the load (at most 30 s later; the
// seconds it took).
//
// Usage: honest_load_bench [--load-seconds=N] [Google Benchmark flags]
//   --load-seconds=N  how long each row's load runs (default 600)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/honest_load.h"

namespace {

long g_load_seconds = 600;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_HonestLoad(benchmark::State& state) {
  for (auto _ : state) {
    quorlin::test_support::HonestLoad load(QUORLIN_HEADLESS_BIN);
    const auto r = load.run(static_cast<int>(state.range(0)), std::chrono::seconds(g_load_seconds));
    std::size_t refused = 0;
    for (const auto& [command, n] : r.refused) refused += n;
    const double p99 = percentile(r.small_waits, 99);
    const double longest = r.small_waits.empty() ? 0 : *std::max_element(r.small_waits.begin(), r.small_waits.end());
    state.SetIterationTime(p99);
    state.counters["calls"] = static_cast<double>(r.calls);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["refused_rgba"] = static_cast<double>(r.refused.count("plugin:image|rgba") ? r.refused.at("plugin:image|rgba") : 0);
    state.counters["wrong"] = static_cast<double>(r.wrong.size());
    state.counters["pictures"] = static_cast<double>(r.pictures);
    state.counters["small_longest_seconds"] = longest;
    state.counters["rss_before_mib"] = static_cast<double>(r.rss_before_kib) / 1024;
    state.counters["rss_peak_mib"] = static_cast<double>(r.rss_peak_kib) / 1024;
    state.counters["rss_after_mib"] = static_cast<double>(r.rss_after_kib) / 1024;
    state.counters["settle_seconds"] = r.settle_seconds;
    state.SetLabel(fmt::format("{} s: refused {} of {}, wrong {}; small calls' longest {:.0f} ms; resident {:.0f} MiB "
                               "before, {:.0f} at peak, {:.0f} {:.0f} s after",
                               g_load_seconds, refused, r.calls, r.wrong.size(), longest * 1000,
                               static_cast<double>(r.rss_before_kib) / 1024, static_cast<double>(r.rss_peak_kib) / 1024,
                               static_cast<double>(r.rss_after_kib) / 1024, r.settle_seconds));
    for (const auto& wrong : r.wrong) std::fprintf(stderr, "wrong: %s\n", wrong.c_str());
    for (const auto& [command, n] : r.refused) std::fprintf(stderr, "refused: %s %zu\n", command.c_str(), n);
  }
}
// 64 windows and "main" (which only makes the table, then closes its
// connection): as many database connections as may be open at once.
BENCHMARK(BM_HonestLoad)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--load-seconds=", 15) == 0) {
      g_load_seconds = std::max(1L, std::strtol(argv[i] + 15, nullptr, 10));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
