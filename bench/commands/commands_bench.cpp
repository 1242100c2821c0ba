// Calls per second through dispatch_command for small synchronous commands:
// name lookup, argument reading, the operation and the answer. The loop runs
// on the application's main thread (the one calling the loop), as the
// command handler does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lib/commands/dispatch.h"
#include "platform/headless/headless_platform.h"
#include "recording/mod.h"

namespace {

using namespace quorlin;

// With own_main_thread false, the platform does not start its own main thread, so the benchmark
// thread acts as one. A RecordingManager is placed in the app before any call.
struct Bench {
  Bench() : platform(options()) { platform.app().manage(std::make_shared<recording::RecordingManager>()); }
  static platform::HeadlessPlatform::Options options() {
    platform::HeadlessPlatform::Options o;
    o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
    o.own_main_thread = false;
    return o;
  }
  platform::HeadlessPlatform platform;
};

// Each benchmark gets its own fresh platform. Each iteration builds a new call whose responder
// counts answers. After the loop, every iteration must have been answered, or the result is marked
// as an error.
void run(benchmark::State& state, const std::string& name, const platform::Json& body) {
  Bench bench;
  const platform::AppHandle app = bench.platform.app();
  std::size_t answers = 0;
  const platform::WebviewInfo webview{"main", "main", "https://quorlin-app.localhost/"};
  for (auto _ : state) {
    platform::CommandCall call(name, webview, body,
                               platform::Responder([&answers](bool, platform::OrderedJson v) {
                                 benchmark::DoNotOptimize(v);
                                 ++answers;
                               }));
    benchmark::DoNotOptimize(shell::commands::dispatch_command(app, call));
  }
  // The count is checked only after the loop, so an answer that arrives after dispatch_command
  // returns still counts, as long as it comes before this check.
  if (answers != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a call was not answered");
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeGlassSupported(benchmark::State& state) { run(state, "native_glass_supported", platform::Json::object()); }
void BM_RecordingGetState(benchmark::State& state) { run(state, "recording_get_state", platform::Json::object()); }
void BM_UpdateLinkTwoArguments(benchmark::State& state) {
  // The body has two arguments, so this case also measures reading arguments.
  run(state, "recording_update_link", platform::Json{{"moduleType", "task"}, {"moduleId", "t-123"}});
}

BENCHMARK(BM_NativeGlassSupported);
BENCHMARK(BM_RecordingGetState);
BENCHMARK(BM_UpdateLinkTwoArguments);

}  // namespace
