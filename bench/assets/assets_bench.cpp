// Asset table figures: lookups per second, decompression throughput of get()
// beside one-shot Brotli decoding of the same bytes, and generator time for a
// folder of a few thousand files.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "assets/asset_table.h"
#include "assets/generator.h"

namespace qa = quorlin::assets;
namespace fs = std::filesystem;

namespace {

// The table holds a span into the string that blob owns, and blob is declared first so it is built
// before table. Copying an OwnedTable copies the shared_ptr, so the heap string and the span into
// it stay valid.
struct OwnedTable {
  std::shared_ptr<const std::string> blob;
  qa::EmbeddedAssetTable table;
  explicit OwnedTable(std::string bytes)
      : blob(std::make_shared<const std::string>(std::move(bytes))),
        table(qa::ByteSpan(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())) {}
};

// Source text that compresses roughly like a minified bundle.
std::string synthetic_js(std::size_t size, std::uint64_t seed) {
  // Text drawn from a small fixed set of tokens repeats a lot, which is what makes it compress
  // well.
  static const char* const kWords[] = {"function", "return", "const", "let", "this", "props", "state",
                                       "useEffect", "=>", "null", "undefined", "await", "async", "new",
                                       "Promise", "document", "window", "export", "import", "from"};
  // The output depends only on seed, so a given seed always gives the same text; compressed_file
  // passes the size as the seed.
  std::mt19937_64 rng(seed);
  std::string out;
  // One pass of the loop can go past size by a token plus its extras, so a little extra room is
  // reserved.
  out.reserve(size + 64);
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
    // About one token in five is followed by a name such as v1234(.
    if (rng() % 5 == 0) {
      // Appended piece by piece: g++ 12 warns a false -Wrestrict on
      // `"v" + std::string` at -O3 (GCC bug 105329).
      out += 'v';
      out += std::to_string(rng() % 5000);
      out += '(';
    }
    if (rng() % 7 == 0) out += "});\n";
  }
  // This trims the overshoot so the result is exactly size bytes long.
  out.resize(size);
  return out;
}

// The keys are built once. Even indices end in .js and odd ones in .js.map. i is turned to
// unsigned and the product wraps before the modulus, so i = 1 gives 2654435761 % 100000 = 35761
// and the key /assets/chunk-1-35761.js.map.
const std::vector<std::string>& lookup_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < 3763; ++i) {
      const char* ext = i % 2 == 0 ? ".js" : ".js.map";
      k.push_back("/assets/chunk-" + std::to_string(i) + "-" + std::to_string(i * 2654435761u % 100000) + ext);
    }
    return k;
  }();
  return keys;
}

// Every file holds only "x" and is built at quality 0, so these figures come from lookups, not
// decompression. Both find benchmarks share this one table.
const OwnedTable& lookup_table() {
  static const OwnedTable t = [] {
    std::vector<qa::SourceAsset> files;
    for (const auto& key : lookup_keys()) files.push_back({key, "x"});
    return OwnedTable(qa::build_asset_blob(std::move(files), {.quality = 0}));
  }();
  return t;
}

void BM_FindHit(benchmark::State& state) {
  const auto& table = lookup_table().table;
  // The keys are copied and shuffled with a fixed seed, so hits come in the same scattered order
  // on every run.
  std::vector<std::string> keys = lookup_keys();
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  // With one lookup per iteration, items per second is the number of lookups per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindHit);

void BM_FindMiss(benchmark::State& state) {
  const auto& table = lookup_table().table;
  std::vector<std::string> keys;
  // Every table key ends in .js or .js.map, so adding .gz makes each key miss while still sharing
  // a long prefix with a real key.
  for (const auto& k : lookup_keys()) keys.push_back(k + ".gz");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindMiss);

// original is kept so throughput can be counted in uncompressed bytes and the one-shot buffer can
// be sized.
struct Compressed {
  std::string original;
  OwnedTable table;
};

const Compressed& compressed_file(std::size_t size) {
  // The cache is keyed by size, so BM_Get and BM_OneShot with the same Arg use the very same
  // compressed bytes. An empty slot means that size has not been built yet.
  static std::map<std::size_t, std::unique_ptr<Compressed>> cache;
  auto& slot = cache[size];
  if (!slot) {
    std::string content = synthetic_js(size, size);
    slot = std::make_unique<Compressed>(
        Compressed{content, OwnedTable(qa::build_asset_blob({{"/bundle.js", content}}, {.quality = 11}))});
  }
  return *slot;
}

void BM_Get(benchmark::State& state) {
  const auto& c = compressed_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Passing the result to DoNotOptimize keeps the call from being optimised away.
    auto out = c.table.table.get("/bundle.js");
    benchmark::DoNotOptimize(out);
  }
  // Bytes are counted as uncompressed output, the same measure BM_OneShot uses, so the two rates
  // can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
  // find returns the stored compressed bytes, so ratio is the original length divided by the
  // compressed length.
  state.counters["ratio"] = static_cast<double>(c.original.size()) /
                            static_cast<double>(c.table.table.find("/bundle.js")->size());
}
// The Args are 16 << 10 = 16384 bytes and 1 << 20 = 1048576 bytes.
BENCHMARK(BM_Get)->Arg(16 << 10)->Arg(1 << 20);

void BM_OneShot(benchmark::State& state) {
  const auto& c = compressed_file(static_cast<std::size_t>(state.range(0)));
  const qa::ByteSpan in = *c.table.table.find("/bundle.js");
  for (auto _ : state) {
    // One-shot decoding needs all of its output space up front, so the buffer takes the known
    // original length. out_size goes in as that space and comes back as the decoded length.
    std::string out(c.original.size(), '\0');
    std::size_t out_size = out.size();
    const auto r = BrotliDecoderDecompress(in.size(), in.data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
}
BENCHMARK(BM_OneShot)->Arg(16 << 10)->Arg(1 << 20);

// A folder shaped like a built web interface: code chunks with source maps,
// styles, images and one page.
const fs::path& generated_folder() {
  // The folder is built once per process and named by the process id. main removes a folder of the
  // same name. There are 1500 chunk pairs, 60 styles, 80 icons and one page, 3141 files in all.
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("quorlin-assets-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "assets");
    const auto write = [](const fs::path& p, const std::string& content) {
      std::ofstream(p, std::ios::binary) << content;
    };
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "assets/chunk-" + std::to_string(i);
      // Chunk sizes step by 400 from 3000 up to 9400 bytes.
      write(d / (name + ".js"), synthetic_js(3000 + (i % 17) * 400, static_cast<std::uint64_t>(i)));
      write(d / (name + ".js.map"), "{\"version\":3,\"mappings\":\"" + std::string(5000 + (i % 13) * 300, 'A') + "\"}");
    }
    for (int i = 0; i < 60; ++i) write(d / ("assets/style-" + std::to_string(i) + ".css"), std::string(2000, ';'));
    for (int i = 0; i < 80; ++i) write(d / ("assets/icon-" + std::to_string(i) + ".svg"), "<svg>" + std::to_string(i) + "</svg>");
    write(d / "index.html", "<!doctype html><script>boot()</script><script type=\"module\" src=\"/assets/chunk-0.js\"></script>");
    return d;
  }();
  return dir;
}

void BM_Generate(benchmark::State& state) {
  const fs::path& dir = generated_folder();
  std::size_t files = 0;
  for (auto _ : state) {
    // Each iteration rebuilds the whole table from the folder at the quality given by the Arg.
    const auto table = qa::generate_asset_table(dir, {.quality = static_cast<int>(state.range(0))});
    files = table.inputs.size();
    benchmark::DoNotOptimize(table.blob.data());
  }
  state.counters["files"] = static_cast<double>(files);
}
// Iterations(1) times each quality with a single run.
BENCHMARK(BM_Generate)->ArgName("quality")->Arg(1)->Arg(5)->Arg(11)->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints get()'s throughput as a share of one-shot decoding after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only non-aggregate runs are recorded, so mean and median rows from repetitions do not
  // overwrite them. Each run is stored by its full name, then printed as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.aggregate_name.empty() && it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // After the table, each BM_Get/<arg> is paired with BM_OneShot/<arg>. substr(7) strips
  // "BM_Get/", so BM_Get/16384 looks up BM_OneShot/16384. Pairs with no match or a zero rate are
  // skipped.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Get/", 0) != 0) continue;
      const auto one_shot = rates_.find("BM_OneShot/" + name.substr(7));
      if (one_shot == rates_.end() || one_shot->second <= 0) continue;
      std::printf("get() / one-shot decompression throughput, %s bytes: %.2f\n", name.substr(7).c_str(),
                  rate / one_shot->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // This rebuilds generated_folder's path. The error_code keeps remove_all from throwing when the
  // folder was never made, for example when BM_Generate was filtered out.
  fs::path dir = fs::temp_directory_path() / ("quorlin-assets-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir, ec);
  return 0;
}
