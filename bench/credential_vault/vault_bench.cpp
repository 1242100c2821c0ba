// Time of a vault write and read through the credential commands on the
// in-memory store, for documents of about 2 KB, 64 KB and 1 MiB, with the
// number of store operations each write makes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "credential_vault/commands.h"
#include "credential_vault/document.h"
#include "platform/credstore/memory_credential_store.h"

namespace {

using namespace quorlin;

// Credential data whose stored document is exactly `bytes` long.
nlohmann::json data_of_size(std::size_t bytes) {
  // A probe with an empty auth_tokens is encoded to measure the fixed overhead of the document.
  // The real data is then padded so the whole document comes to bytes. bytes must be at least that
  // overhead.
  vault::VaultDocument probe;
  probe.data["auth_tokens"] = "";
  const std::size_t overhead = vault::encode_vault_document(probe).value().size();
  nlohmann::json data = nlohmann::json::object();
  data["auth_tokens"] = std::string(bytes - overhead, 't');
  return data;
}

struct Bench {
  platform::MemoryCredentialStore store;
  std::filesystem::path dir;
  // app_data_dir is set in the constructor once the temporary folder exists.
  vault::VaultEnv env{store, std::nullopt, "com.quorlin.bench", nullptr};

  Bench() {
    // mkdtemp fills in the XXXXXX in place, so pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-vault-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    env.app_data_dir = dir;
  }
  ~Bench() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The reply starts with {"revision":"<36 characters>".
  static std::string revision_after(const Result<std::string>& reply) {
    // sizeof counts the closing NUL, so subtracting 1 gives 13, the length of the prefix before
    // the revision.
    constexpr std::size_t kStart = sizeof(R"({"revision":")") - 1;
    return reply.value().substr(kStart, 36);
  }
};

void BM_VaultWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bench b;
  const nlohmann::json data = data_of_size(size);
  // The first write passes no revision. Its revision is needed by the next write, and each later
  // write needs the one before it. Counts are reset after this so the setup write is not counted.
  std::string revision = Bench::revision_after(vault::credential_store_write(b.env, std::nullopt, data));
  b.store.reset_counts();
  std::size_t writes = 0;
  for (auto _ : state) {
    auto reply = vault::credential_store_write(b.env, revision, data);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    revision = Bench::revision_after(reply);
    ++writes;
  }
  const auto counts = b.store.counts();
  // When no write succeeded, dividing by 1 avoids dividing by zero.
  const double n = writes == 0 ? 1.0 : static_cast<double>(writes);
  // This is the size divided by 2000, rounded up: 2048 gives 2, 65536 gives 33, 1048576 gives 525.
  state.counters["chunks"] = static_cast<double>((size + 1999) / 2000);
  state.counters["store_ops_per_write"] = static_cast<double>(counts.total()) / n;
  state.counters["store_reads_per_write"] = static_cast<double>(counts.reads) / n;
  state.counters["store_writes_per_write"] = static_cast<double>(counts.writes) / n;
  state.counters["store_removes_per_write"] = static_cast<double>(counts.removes) / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(writes * size));
}

void BM_VaultRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bench b;
  (void)vault::credential_store_write(b.env, std::nullopt, data_of_size(size)).value();
  std::size_t reads = 0;
  for (auto _ : state) {
    auto reply = vault::credential_store_read(b.env);
    benchmark::DoNotOptimize(reply);
    ++reads;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(reads * size));
}

constexpr std::int64_t k2KB = 2 * 1024;
constexpr std::int64_t k64KB = 64 * 1024;
constexpr std::int64_t k1MiB = 1024 * 1024;

BENCHMARK(BM_VaultWrite)->Arg(k2KB)->Arg(k64KB)->Arg(k1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VaultRead)->Arg(k2KB)->Arg(k64KB)->Arg(k1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
