// A 100 MiB file read whole by a page: the application (fs.readFile through
// the page bridge, in the real window system) beside the smallest WebKitGTK
// program handing the same file to its page through a plain fetch of a
// custom-scheme resource, in the same run:
//   - the page's own time from its call to the Uint8Array;
//   - the peak resident memory (VmHWM) of the program's own (UI) process and
//     of its web content process, each over the program's whole life.
// Each program runs several times (--rounds N), the two alternating which
// starts first; the medians and their ratios are printed.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "process_tree.h"

namespace {

using namespace quorlin::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 100 * 1024 * 1024;

struct Sample {
  double seconds = 0;
  double ui_mib = 0;
  double web_mib = 0;
};

// Reads `fd` until a line "read SECONDS LENGTH"; nullopt on the end of the
// output or after `timeout`.
std::optional<std::string> read_report(int fd, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("read ")) return line;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs `argv` until it reports its read, measures its processes, ends them.
bool measure(const std::vector<std::string>& argv, Sample& out) {
  int output = -1;
  const pid_t pid = start_with_output(argv, output);
  if (pid < 0) return false;
  auto report = read_report(output, std::chrono::seconds(300));
  bool ok = false;
  if (report) {
    double seconds = 0;
    unsigned long long length = 0;
    ok = std::sscanf(report->c_str(), "read %lf %llu", &seconds, &length) == 2 && length == kFileBytes;
    if (!ok) std::fprintf(stderr, "gtk_read_bench: %s reported `%s`\n", argv[0].c_str(), report->c_str());
    out.seconds = seconds;
    out.ui_mib = status_kib(pid, "VmHWM") / 1024.0;
    for (pid_t p : tree(pid)) {
      if (command_name(p).starts_with("WebKitWebProces")) {
        out.web_mib = std::max(out.web_mib, status_kib(p, "VmHWM") / 1024.0);
      }
    }
  }
  end_tree(pid);
  ::close(output);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const program = "gtk_read_bench";
  const auto options = parse_options(program, 3, argc, argv);
  if (!options) return 2;
  const int rounds = options->rounds;
  if (!ensure_display(program)) return 1;
  const auto made = make_temp_folder(program, "/tmp/quorlin-read-bench-XXXXXX");
  if (!made) return 1;
  const std::string root = *made;
  const std::string file = root + "/picked.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1024 * 1024, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t done = 0; done < kFileBytes; done += chunk.size()) {
      for (char& c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::vector<Sample> app, minimal;
  bool failed = false;
  for (int i = 0; i < rounds && !failed; ++i) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      Sample sample;
      if ((i + turn) % 2 == 0) {
        std::filesystem::remove_all(root + "/data");
        failed = !measure({APP_BIN, root + "/data", file}, sample);
        if (failed) std::fprintf(stderr, "gtk_read_bench: the application's page never read the file whole\n");
        app.push_back(sample);
      } else {
        failed = !measure({MINIMAL_BIN, file}, sample);
        if (failed) std::fprintf(stderr, "gtk_read_bench: the minimal program's page never read the file whole\n");
        minimal.push_back(sample);
      }
    }
  }
  std::filesystem::remove_all(root);
  if (failed) return 1;

  const std::vector<Row> rows = {
      {"100 MiB read_file: page's time", median_of(app, &Sample::seconds), median_of(minimal, &Sample::seconds), "s"},
      {"100 MiB read_file: peak of the UI process", median_of(app, &Sample::ui_mib),
       median_of(minimal, &Sample::ui_mib), "MiB"},
      {"100 MiB read_file: peak of the web process", median_of(app, &Sample::web_mib),
       median_of(minimal, &Sample::web_mib), "MiB"},
  };
  return report_rows(program, rounds, rows, 46, "minimal WebKitGTK fetch", options->json_file) ? 0 : 1;
}
