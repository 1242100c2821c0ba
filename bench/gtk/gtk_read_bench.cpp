// A 100 MiB file read whole by a page: the application (fs.readFile through
// the page bridge, in the real window system) beside the smallest WebKitGTK
// program handing the same file to its page through a plain fetch of a
// custom-scheme resource, in the same run:
//   - the page's own time from its call to the Uint8Array;
//   - the peak resident memory (VmHWM) of the program's own (UI) process and
//     of its web content process, each over the program's whole life.
// Each program runs several times (--rounds N), the two alternating which
// starts first; the medians and their ratios are printed.
#include <unistd.h>

#include <algorithm>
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

constexpr std::size_t kFileBytes = 100 * 1024 * 1024;

struct Sample {
  double seconds = 0;
  double ui_mib = 0;
  double web_mib = 0;
};

// Runs `argv` until it reports its read, measures its processes, ends them.
bool measure(const std::vector<std::string>& argv, Sample& out) {
  int output = -1;
  const pid_t pid = start_with_output(argv, output);
  if (pid < 0) return false;
  auto report = read_report(output, "read ", std::chrono::seconds(300));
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
  const bool ok = alternate_rounds(
      rounds, app, minimal,
      [&](Sample& sample) {
        std::filesystem::remove_all(root + "/data");
        if (measure({APP_BIN, root + "/data", file}, sample)) return true;
        std::fprintf(stderr, "gtk_read_bench: the application's page never read the file whole\n");
        return false;
      },
      [&](Sample& sample) {
        if (measure({MINIMAL_BIN, file}, sample)) return true;
        std::fprintf(stderr, "gtk_read_bench: the minimal program's page never read the file whole\n");
        return false;
      });
  std::filesystem::remove_all(root);
  if (!ok) return 1;

  const std::vector<Row> rows = {
      {"100 MiB read_file: page's time", median_of(app, &Sample::seconds), median_of(minimal, &Sample::seconds), "s"},
      {"100 MiB read_file: peak of the UI process", median_of(app, &Sample::ui_mib),
       median_of(minimal, &Sample::ui_mib), "MiB"},
      {"100 MiB read_file: peak of the web process", median_of(app, &Sample::web_mib),
       median_of(minimal, &Sample::web_mib), "MiB"},
  };
  return report_rows(program, rounds, rows, 46, "minimal WebKitGTK fetch", options->json_file) ? 0 : 1;
}
