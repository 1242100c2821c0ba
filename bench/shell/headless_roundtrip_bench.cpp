// Round trip of one command call through the headless application: a line
// written to its standard input until its answer line is read back.
#include <benchmark/benchmark.h>

#include "headless_process.h"

namespace {

void BM_HeadlessRoundTrip(benchmark::State& state) {
  quorlin::testing::HeadlessProcess process(QUORLIN_HEADLESS_BIN);
  process.call("native_glass_supported");  // the application is up
  for (auto _ : state) benchmark::DoNotOptimize(process.call("native_glass_supported"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadlessRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
