// A 64 MiB write by a page beside a second window's round trips: the
// application (fs.writeFile through the page bridge, in the real window
// system, a second window asking app.getVersion() every 50 ms) beside the
// smallest WebKitGTK program taking the same bytes from its page as the body
// of a plain fetch to its custom scheme (a small fetch every 50 ms beside
// it), in the same run:
//   - the page's own time for the write;
//   - the main thread's longest stall while the write runs (the gap between
//     ticks of a 10 ms source);
//   - the longest wait of the other window's (or page's) round trips;
//   - the peak resident memory (VmHWM) of the program's own (UI) process.
// Each program runs several times (--rounds N), the two alternating which
// starts first; the medians and their ratios are printed. Then, the
// application alone (no baseline does these), the same number of rounds:
//   - one call whose arguments are 64 MiB of text less 64 bytes;
//   - sixteen 64 MiB writes in flight at once;
// each with the other window's longest wait and how much the UI process
// grew (its peak above its size before the calls).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "process_tree.h"

namespace {

using namespace quorlin::bench;

constexpr unsigned long long kWriteBytes = 64ull * 1024 * 1024;

struct Sample {
  double seconds = 0;
  double stall_ms = 0;
  double wait_ms = 0;
  double ui_mib = 0;
};

// A run of the application alone in one of its other modes.
struct Loaded {
  double seconds = 0;
  double stall_ms = 0;
  double wait_ms = 0;
  double grown_mib = 0;
};

// Runs the application in `mode` ("args" or "writes16") until it reports,
// and ends it; false when its calls were not all answered as they should.
bool measure_mode(const std::string& root, const std::string& mode, int expected, Loaded& out) {
  int output = -1;
  const pid_t pid = start_with_output({APP_BIN, root, mode}, output);
  if (pid < 0) return false;
  auto report = read_report(output, mode + " ", std::chrono::seconds(300));
  int got = -1;
  const bool ok = report &&
                  std::sscanf(report->c_str() + mode.size(), " %lf %lf %lf %lf %d", &out.seconds, &out.stall_ms,
                              &out.wait_ms, &out.grown_mib, &got) == 5 &&
                  got == expected;
  if (!ok) std::fprintf(stderr, "gtk_write_bench: %s run reported `%s`\n", mode.c_str(), report ? report->c_str() : "");
  end_tree(pid);
  ::close(output);
  return ok;
}

// Runs `argv` until it reports its write, measures its UI process, ends it.
bool measure(const std::vector<std::string>& argv, Sample& out) {
  int output = -1;
  const pid_t pid = start_with_output(argv, output);
  if (pid < 0) return false;
  auto report = read_report(output, "write ", std::chrono::seconds(300));
  bool ok = false;
  if (report) {
    unsigned long long length = 0;
    ok = std::sscanf(report->c_str(), "write %lf %lf %lf %llu", &out.seconds, &out.stall_ms, &out.wait_ms,
                     &length) == 4 &&
         length == kWriteBytes;
    if (!ok) std::fprintf(stderr, "gtk_write_bench: %s reported `%s`\n", argv[0].c_str(), report->c_str());
    out.ui_mib = status_kib(pid, "VmHWM") / 1024.0;
  }
  end_tree(pid);
  ::close(output);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const program = "gtk_write_bench";
  const auto options = parse_options(program, 3, argc, argv);
  if (!options) return 2;
  const int rounds = options->rounds;
  if (!ensure_display(program)) return 1;
  const auto made = make_temp_folder(program, "/tmp/quorlin-write-bench-XXXXXX");
  if (!made) return 1;
  const std::string root = *made;
  std::vector<Sample> app, minimal;
  const bool ok = alternate_rounds(
      rounds, app, minimal,
      [&](Sample& sample) {
        std::filesystem::remove_all(root + "/data");
        if (measure({APP_BIN, root + "/data"}, sample)) return true;
        std::fprintf(stderr, "gtk_write_bench: the application's page never wrote the file whole\n");
        return false;
      },
      [&](Sample& sample) {
        if (measure({MINIMAL_BIN, root + "/minimal.bin"}, sample)) return true;
        std::fprintf(stderr, "gtk_write_bench: the minimal program's page never wrote the file whole\n");
        return false;
      });
  if (!ok) {
    std::filesystem::remove_all(root);
    return 1;
  }
  std::vector<Loaded> args, writes;
  for (int i = 0; i < rounds; ++i) {
    Loaded a, w;
    std::filesystem::remove_all(root + "/data");
    if (!measure_mode(root + "/data", "args", 1, a)) return std::filesystem::remove_all(root), 1;
    std::filesystem::remove_all(root + "/data");
    if (!measure_mode(root + "/data", "writes16", 16, w)) return std::filesystem::remove_all(root), 1;
    args.push_back(a);
    writes.push_back(w);
  }
  std::filesystem::remove_all(root);

  const std::vector<Row> rows = {
      {"64 MiB write_file: page's time", median_of(app, &Sample::seconds), median_of(minimal, &Sample::seconds), "s"},
      {"64 MiB write_file: main thread's longest stall", median_of(app, &Sample::stall_ms),
       median_of(minimal, &Sample::stall_ms), "ms"},
      {"64 MiB write_file: other window's longest wait", median_of(app, &Sample::wait_ms),
       median_of(minimal, &Sample::wait_ms), "ms"},
      {"64 MiB write_file: peak of the UI process", median_of(app, &Sample::ui_mib),
       median_of(minimal, &Sample::ui_mib), "MiB"},
      {"64 MiB arguments: other window's longest wait", median_of(args, &Loaded::wait_ms), kNoBaseline, "ms"},
      {"64 MiB arguments: growth of the UI process", median_of(args, &Loaded::grown_mib), kNoBaseline, "MiB"},
      {"16 x 64 MiB writes in flight: other window's longest wait", median_of(writes, &Loaded::wait_ms), kNoBaseline,
       "ms"},
      {"16 x 64 MiB writes in flight: growth of the UI process", median_of(writes, &Loaded::grown_mib), kNoBaseline,
       "MiB"},
  };
  return report_rows(program, rounds, rows, 58, "minimal WebKitGTK upload", options->json_file) ? 0 : 1;
}
