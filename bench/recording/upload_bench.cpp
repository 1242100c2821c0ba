// Upload of a recording through the development build of the headless
// application to the local upload service, beside `curl -T` of the same file
// to the same service followed by removing that file, in the same run: the
// command answers only after it has removed the recording's folder, so the
// baseline removes its local copy too. Each round of either side works on a
// fresh copy of the file, written and flushed before the clock starts, so
// both removals free the file's blocks. The two alternate which goes first,
// and each figure is the median of several rounds. The service digests the
// parts in memory and keeps no bodies, so both figures measure the client.
// Also: the uploading process's peak memory (parts are streamed from the
// file, so it must not grow with the file), and a resumed upload of 300 MiB
// after a refused completion. Large files go to a temporary folder and are
// deleted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/headless_process.h"
#include "support/temp_dir.h"
#include "support/upload_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorlin::test_support::UploadService;

constexpr const char* kId = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kPartSize = 8 * kMiB;

void write_audio(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string block(kMiB, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
}

// Copies `from` to `to` byte by byte (no shared extents, whatever the file
// system) and flushes the copy to disk, so that removing it frees its blocks
// and no write-back of it runs while a round is timed. False on failure.
bool fresh_copy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<char> buffer(kMiB);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      ok = false;
      break;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(out, buffer.data() + put, static_cast<std::size_t>(got - put));
      if (n <= 0) {
        ok = false;
        break;
      }
      put += n;
    }
    if (!ok) break;
  }
  ok = ok && ::fdatasync(out) == 0;
  ::close(in);
  return ::close(out) == 0 && ok;
}

// A recording folder whose audio.ogg is a fresh copy of `audio` (the upload
// removes the folder with the copy; the original stays for the next round).
fs::path lay_out(const fs::path& root, const fs::path& audio) {
  fs::path folder = root / "data" / "recordings" / kId;
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "meta.json")
      << nlohmann::json{{"id", kId}, {"startedAt", "2026-01-01T00:00:00Z"}, {"durationMs", 3600000},
                        {"state", "recorded"}}
             .dump();
  if (!fresh_copy(audio, folder / "audio.ogg")) return {};
  return folder;
}

// The peak resident memory of a process (VmHWM), in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `curl -T file url`; its wall time in seconds, or a negative value on failure.
double curl_put(const fs::path& file, const std::string& url) {
  std::vector<std::string> args = {"curl", "-sS", "-f", "-o", "/dev/null", "-T", file.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double t = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

nlohmann::json upload_args(const UploadService& service) {
  return {{"id", kId}, {"auth", {{"accessToken", "bench"}, {"apiBaseUrl", service.base()}}}};
}

// Rounds of each upload: at least three, the median counts.
int rounds_for(std::uint64_t size) { return size >= 512 * kMiB ? 3 : 5; }

// `curl -T` of a fresh copy of `file`, then the removal of that copy (an
// unlink in this process, the cheapest way to do it); the wall time of both
// in seconds, or a negative value on failure.
double curl_put_and_remove(const fs::path& file, const fs::path& copy, const std::string& url) {
  if (!fresh_copy(file, copy)) return -1;
  auto start = std::chrono::steady_clock::now();
  if (curl_put(copy, url) < 0) return -1;
  std::error_code ec;
  if (!fs::remove(copy, ec) || ec) return -1;
  return seconds_since(start);
}

// One iteration: several rounds of ours and `curl -T` then removing the file,
// alternating which goes first. The iteration's time is our median; the
// counters carry the baseline's median (`baseline_seconds`) and the ratio
// (`vs_curl`, above 1: faster than the baseline).
void BM_RecordingUpload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const int rounds = rounds_for(size);
  for (auto _ : state) {
    quorlin::test_support::TempDir dir("quorlin-upload-bench");
    const fs::path audio = dir.path() / "audio.ogg";
    write_audio(audio, size);
    UploadService service;
    service.set_part_size(kPartSize);
    service.start();
    quorlin::testing::HeadlessProcess app(QUORLIN_HEADLESS_DEV_BIN, {"--real-clock"});
    app.call("native_glass_supported");  // the application is up
    const double idle_rss = peak_rss_mib(app.pid());

    std::vector<double> ours, curl;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          std::string session = service.open_session(size);
          double s = curl_put_and_remove(audio, dir.path() / "copy.ogg", service.base() + "/parts/" + session + "/1");
          if (s < 0) {
            state.SkipWithError("curl -T or removing the file failed");
            return;
          }
          curl.push_back(s);
        } else {
          const fs::path folder = lay_out(app.root(), audio);
          if (folder.empty()) {
            state.SkipWithError("copying the recording failed");
            return;
          }
          auto start = std::chrono::steady_clock::now();
          auto reply = app.call("recording_upload", upload_args(service));
          double s = seconds_since(start);
          if (reply["ok"] != true || service.completions().empty() || !service.completions().back().verified) {
            state.SkipWithError(("upload failed: " + reply.dump()).c_str());
            return;
          }
          if (fs::exists(folder)) {
            state.SkipWithError("the recording's folder is still there after the answer");
            return;
          }
          ours.push_back(s);
        }
      }
    }
    const double ours_s = median(ours), curl_s = median(curl);
    state.SetIterationTime(ours_s);
    state.counters["baseline_seconds"] = curl_s;
    state.counters["vs_curl"] = curl_s / ours_s;
    state.counters["rounds"] = rounds;
    state.counters["peak_rss_MiB"] = peak_rss_mib(app.pid());
    state.counters["idle_rss_MiB"] = idle_rss;
  }
  state.SetLabel("curl -T, then unlink");
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_RecordingUpload)->Arg(100)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 300 MiB, the completion refused once, then resumed from meta.json: no part
// is sent twice and the reassembled file equals the original.
void BM_RecordingUploadResumed(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    quorlin::test_support::TempDir dir("quorlin-upload-bench");
    const fs::path audio = dir.path() / "audio.ogg";
    write_audio(audio, size);
    UploadService service;
    service.set_part_size(kPartSize);
    UploadService::Fault refuse;
    refuse.status = 503;
    refuse.body = "try later";
    service.add_fault(UploadService::Endpoint::kComplete, refuse);
    service.start();
    quorlin::testing::HeadlessProcess app(QUORLIN_HEADLESS_DEV_BIN, {"--real-clock"});
    if (lay_out(app.root(), audio).empty()) {
      state.SkipWithError("copying the recording failed");
      return;
    }
    service.expect_file(audio);
    auto start = std::chrono::steady_clock::now();
    auto first = app.call("recording_upload", upload_args(service));
    auto second = app.call("recording_upload", upload_args(service));
    double s = seconds_since(start);
    int resent = 0;
    for (const auto& [part, times] : service.parts_received("rec-1")) resent += times - 1;
    bool verified = !service.completions().empty() && service.completions().back().verified;
    if (first["ok"] != false || second["ok"] != true || !verified || resent != 0) {
      state.SkipWithError(("resumed upload failed: " + first.dump() + " " + second.dump()).c_str());
      return;
    }
    state.SetIterationTime(s);
    state.counters["parts"] = static_cast<double>(service.parts_received("rec-1").size());
    state.counters["parts_sent_twice"] = resent;
    state.counters["verified"] = verified ? 1 : 0;
    state.counters["peak_rss_MiB"] = peak_rss_mib(app.pid());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_RecordingUploadResumed)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
