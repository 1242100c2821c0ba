// Throughput of the strict reader beside nlohmann::json::parse on the same
// documents: a small command body, a ~64 KiB and a ~1 MiB vault-like
// document. After the runs a table gives each reader's MB/s and the ratio
// (nlohmann time / strict time; above 1 means the strict reader is faster).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/json.h"

namespace {

// Builds a deterministic string of n characters from a linear congruential sequence; the same seed
// always gives the same string. Bits 16 to 21 of each state pick one of the 64 characters. For
// example, seed 0 becomes 12345, and 12345 >> 16 is 0, so the first character is 'A'.
std::string token(std::size_t n, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(kAlphabet[(seed >> 16) % 64]);
  }
  return s;
}

// The multiplications wrap at 32 bits. For example, i = 1 gives
// "9e3779b1-1234-4abc-8def-000000009e37", and i = 0 gives all zeros in both varying groups.
std::string uuid_like(unsigned i) { return fmt::format("{:08x}-1234-4abc-8def-{:012x}", i * 2654435761u, i * 40503u); }

// A credential-vault-like document of at least `min_size` bytes: saved
// accounts, long tokens, removal records, a few floats, escapes and
// non-ASCII text, in compact form.
std::string vault_document(std::size_t min_size) {
  nlohmann::ordered_json accounts = nlohmann::ordered_json::object();
  nlohmann::ordered_json tokens = nlohmann::ordered_json::object();
  nlohmann::ordered_json removals = nlohmann::ordered_json::object();
  std::string text;
  // The size is checked against the text of the last dump, and the document is only re-serialised
  // when i is 0 or i % 16 is 15. So the result can overshoot min_size by up to sixteen accounts.
  for (unsigned i = 0; text.size() < min_size; ++i) {
    const std::string id = uuid_like(i);
    accounts[id] = {{"id", id},
                    {"userId", fmt::format("user-{}", i)},
                    {"verifiedUserId", fmt::format("user-{}", i)},
                    {"loginFamilyId", uuid_like(i + 7)},
                    {"email", fmt::format("person{}@example.org", i)},
                    {"displayName", fmt::format("Zo\u00eb \"Z\" M\u00fcller {}", i)},
                    {"avatarUrl", fmt::format("https://cdn.example.org/avatars/{}.png?size=64", i)},
                    {"createdAt", 1700000000000ull + i},
                    {"score", 0.75 + i},
                    {"flags", {true, false, nullptr, i}},
                    {"preferences", {{"theme", "dark"}, {"locale", "de-DE"}, {"notes", "line 1\nline 2\ttab"}}}};
    tokens[id] = {{"accessToken", token(700, i)},
                  {"refreshToken", token(120, i + 1)},
                  {"expiresAt", 1700003600 + i},
                  {"scopes", {"read", "write", "offline_access"}}};
    // Every fourth account gets a removal record, and its completed flag alternates: i = 0 and 8
    // are true, while 4 and 12 are false.
    if (i % 4 == 0) {
      const std::string op = uuid_like(i + 1000);
      removals[op] = {{"operationId", op},
                      {"accountId", id},
                      {"loginFamilyId", nullptr},
                      {"ownerId", nullptr},
                      {"completed", i % 8 == 0}};
    }
    if (i % 16 == 15 || i == 0) {
      nlohmann::ordered_json doc = {
          {"data", {{"auth_accounts", accounts}, {"auth_tokens", tokens}, {"auth_active_account_id", uuid_like(0)}}},
          {"migrated_legacy", false},
          {"session_revision", uuid_like(99)},
          {"account_removals", removals}};
      // dump() with no indent gives the compact form. Quotes, newlines and tabs come out escaped,
      // and the non-ASCII names come out as UTF-8.
      text = doc.dump();
    }
  }
  return text;
}

// The documents are built once, on the first call, before any timed loop. `which` must be 0 to 2,
// the same range that DenseRange and kNames use.
const std::string& document(int which) {
  static const std::vector<std::string> docs = {
      R"({"expectedRevision":"0f8fad5b-d9cb-469f-a165-70867728950e","accountId":"user-42",)"
      R"("loginFamilyId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","operationId":"16fd2706-8baf-433b-82eb-8c7fada847da",)"
      R"("data":{"auth_active_account_id":"user-42","auth_tokens":{"user-42":{"accessToken":"eyJhbGciOiJIUzI1NiJ9",)"
      R"("expiresAt":1700003600}}}})",
      vault_document(64 * 1024),
      vault_document(1024 * 1024),
  };
  return docs[static_cast<std::size_t>(which)];
}

const char* const kNames[] = {"small", "64KiB", "1MiB"};

void BM_StrictParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = quorlin::json::parse_strict(text);
    // A failed parse marks the run as errored, and the reporter then leaves it out of the closing
    // table.
    if (!doc) state.SkipWithError(doc.error().c_str());
    benchmark::DoNotOptimize(doc);
  }
  // The byte count makes the library report bytes per second. It also sets the size that main uses
  // for its own MB/s figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// The strict reader followed by conversion of the whole tree into
// nlohmann::json: the same end product as nlohmann's own parser.
void BM_StrictToNlohmann(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = quorlin::json::parse_strict(text);
    if (!doc) state.SkipWithError(doc.error().c_str());
    // The conversion is inside the timed loop, so this run measures parsing plus building a full
    // nlohmann tree.
    nlohmann::json value = doc->root().to_json();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// Each line registers the runs /0, /1 and /2. Their names, for example "BM_StrictParse/1", are the
// keys that main looks up.
BENCHMARK(BM_StrictParse)->DenseRange(0, 2);
BENCHMARK(BM_StrictToNlohmann)->DenseRange(0, 2);
BENCHMARK(BM_NlohmannParse)->DenseRange(0, 2);

// Console output as usual, plus the time per iteration of every run for the
// closing table.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Only plain iteration runs without errors are kept, as real time per iteration. A later run
  // with the same name overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Answers 0 for a name that never ran; main takes that as a missing timing.
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  fmt::print("\n{:<8} {:>10} {:>16} {:>16} {:>16} {:>10} {:>10}\n", "document", "bytes", "strict MB/s",
             "strict+conv MB/s", "nlohmann MB/s", "ratio", "ratio+conv");
  for (int i = 0; i < 3; ++i) {
    const double bytes = static_cast<double>(document(i).size());
    const double strict = reporter.seconds(fmt::format("BM_StrictParse/{}", i));
    const double conv = reporter.seconds(fmt::format("BM_StrictToNlohmann/{}", i));
    const double nl = reporter.seconds(fmt::format("BM_NlohmannParse/{}", i));
    // A document is left out of the table when any of its three runs is missing, for example
    // because it was filtered out or errored.
    if (strict <= 0 || nl <= 0 || conv <= 0) continue;
    // MB/s uses decimal megabytes. For example, 1,048,576 bytes at 0.002 s per iteration gives
    // 524.3. The ratios divide nlohmann's time by the strict time: 0.006 s against 0.002 s prints
    // 3.00.
    fmt::print("{:<8} {:>10} {:>16.1f} {:>16.1f} {:>16.1f} {:>10.2f} {:>10.2f}\n", kNames[i], document(i).size(),
               bytes / strict / 1e6, bytes / conv / 1e6, bytes / nl / 1e6, nl / strict, nl / conv);
  }
  return 0;
}
