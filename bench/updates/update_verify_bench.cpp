// Signature verification of a 200 MB update artifact read from disk: the
// updater's own verification (both algorithms) beside `minisign -V` on the
// same file and signature, in the same run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/minisign.h"
#include "test_signing.h"

namespace {

constexpr std::size_t kArtifactSize = 200u * 1000u * 1000u;

struct Artifact {
  std::filesystem::path dir;
  std::string bytes;
  quorlin::testing::TestKey key;
  std::string pub_setting, sig_prehashed, sig_legacy;

  Artifact() {
    dir = std::filesystem::temp_directory_path() / ("quorlin-update-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bytes = quorlin::testing::fake_msi(kArtifactSize);
    pub_setting = key.public_setting();
    const std::string prehashed = key.signature_file(bytes, true);
    sig_prehashed = quorlin::testing::to_base64(prehashed);
    sig_legacy = key.signature_setting(bytes, false);
    std::ofstream(dir / "artifact.msi", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir / "artifact.msi.minisig", std::ios::binary) << prehashed;
    std::ofstream(dir / "key.pub", std::ios::binary) << key.public_file();
  }
  ~Artifact() { std::filesystem::remove_all(dir); }
};

Artifact& artifact() {
  static Artifact a;
  return a;
}

// Reads the whole file into `buffer` (kept between iterations), as the
// verification of a downloaded file would; false on a read error.
bool read_file(const std::filesystem::path& file, std::string& buffer) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buffer.resize(kArtifactSize);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer.resize(filled);
  return filled == kArtifactSize;
}

// Each iteration reads the artifact from disk (the page cache holds it, as for
// minisign below) and verifies it.
void verify(benchmark::State& state, bool prehashed) {
  auto& a = artifact();
  const auto file = a.dir / "artifact.msi";
  std::string buffer;
  for (auto _ : state) {
    if (!read_file(file, buffer)) {
      state.SkipWithError("cannot read the artifact");
      break;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
    auto st = quorlin::platform::minisign::verify(a.pub_setting, prehashed ? a.sig_prehashed : a.sig_legacy,
                                                  {data, buffer.size()});
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes.size()));
}

void BM_VerifyPrehashed(benchmark::State& state) { verify(state, true); }
void BM_VerifyLegacy(benchmark::State& state) { verify(state, false); }

// `minisign -V` reading the same file from disk (the page cache holds it).
void BM_MinisignCommand(benchmark::State& state) {
  auto& a = artifact();
  const std::string file = (a.dir / "artifact.msi").string();
  const std::string pub = (a.dir / "key.pub").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execlp("minisign", "minisign", "-V", "-q", "-p", pub.c_str(), "-m", file.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("minisign -V failed (is the minisign package installed?)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes.size()));
}

}  // namespace

BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MinisignCommand)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

BENCHMARK_MAIN();
