// URL parse throughput over inputs typical for this application: page URLs of
// web views, API addresses, deep links, external links, and some that need
// IDNA or IPv6 work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/url.h"

namespace {

const std::vector<std::string>& typical_inputs() {
  static const std::vector<std::string> inputs = {
      "https://asset.localhost/index.html",
      "quorlin://localhost/",
      "https://api.example.com/v1/recordings/3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b/parts?batch=3",
      "quorlin://auth/callback?code=4/0AfJohXn&state=a1b2c3#done",
      "https://docs.example.com/help/getting-started?utm_source=app#section-2",
      "http://127.0.0.1:1420/settings",
      "https://user:secret@example.com:8443/a/./b/../c?x=1 2",
      "mailto:team@example.com?subject=Hello",
  };
  return inputs;
}

const std::vector<std::string>& hard_inputs() {
  static const std::vector<std::string> inputs = {
      "https://stra\xc3\x9f" "e.example/m\xc3\xbcnchen?q=\xc3\xa9",
      "http://[2001:db8:0:0:0:0:2:1]:8080/",
      "http://0x7f.1/%2e%2e/a/../b",
      "file:///C:/Users/me/../Documents/file.txt",
  };
  return inputs;
}

void run(benchmark::State& state, const std::vector<std::string>& inputs) {
  std::size_t bytes = 0;
  for (const auto& s : inputs) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : inputs) {
      auto url = quorlin::url::Url::parse(s);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ParseTypical(benchmark::State& state) { run(state, typical_inputs()); }
BENCHMARK(BM_ParseTypical);

void BM_ParseIdnaIpv6File(benchmark::State& state) { run(state, hard_inputs()); }
BENCHMARK(BM_ParseIdnaIpv6File);

void BM_ParseRelative(benchmark::State& state) {
  const auto base = quorlin::url::Url::parse("https://asset.localhost/app/index.html?x#y");
  const std::vector<std::string> inputs = {"../img/logo.png", "/settings?tab=2", "#top", "?q=1",
                                           "//cdn.example.com/x.js"};
  for (auto _ : state) {
    for (const auto& s : inputs) {
      auto url = quorlin::url::Url::parse(s, &*base);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_ParseRelative);

void BM_Origin(benchmark::State& state) {
  const auto url = quorlin::url::Url::parse("https://asset.localhost:8443/index.html");
  for (auto _ : state) benchmark::DoNotOptimize(url->origin());
}
BENCHMARK(BM_Origin);

}  // namespace
