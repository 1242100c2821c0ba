// Start-up time and memory of the quorlin executable beside the smallest
// WebKitGTK program showing the same page, in the same run:
//   - the time from process start to the page's first script calling the
//     native side (quorlin: the boot report's log line);
//   - the memory as the PSS of the program's own (UI) process, of its web
//     content process, and summed over every process of its tree (the web
//     and network processes too).
// Each program runs several times (--rounds N), the two alternating which
// starts first; the medians and their ratios are printed.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.h"
#include "process_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorlin::bench;

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

struct Sample {
  double seconds = 0;
  double ui_mib = 0;   // the program's own process
  double web_mib = 0;  // its web content process(es)
  double all_mib = 0;  // every process of its tree
};

// Waits up to `timeout` for a line of `fd` holding `marker`; false on the end
// of the output or the time-out.
bool wait_for_marker(int fd, const std::string& marker, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    if (pending.find(marker) != std::string::npos) return true;
    // Keep only the unfinished last line (a marker may straddle two reads).
    auto nl = pending.rfind('\n');
    if (nl != std::string::npos) pending.erase(0, nl + 1);
    if (pending.size() > 65536) pending.erase(0, pending.size() - marker.size());
  }
}

// Starts `argv`, waits for a line holding `marker`, lets memory settle, and
// measures; then ends the whole process tree.
bool measure(const std::vector<std::string>& argv, const std::string& marker, Sample& out) {
  int output = -1;
  auto start = Clock::now();
  const pid_t pid = start_with_output(argv, output);
  if (pid < 0) return false;
  bool seen = wait_for_marker(output, marker, std::chrono::seconds(60));
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (seen) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page settle before reading memory
    for (pid_t p : tree(pid)) {
      double mib = pss_kib(p) / 1024.0;
      out.all_mib += mib;
      if (p == pid) out.ui_mib += mib;
      else if (command_name(p).starts_with("WebKitWebProces")) out.web_mib += mib;
    }
  }
  end_tree(pid);
  ::close(output);
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const program = "gtk_startup_bench";
  const auto options = parse_options(program, 5, argc, argv);
  if (!options) return 2;
  const int rounds = options->rounds;
  if (!ensure_display(program)) return 1;
  const auto made = make_temp_folder(program, "/tmp/quorlin-bench-XXXXXX");
  if (!made) return 1;
  const std::string root = *made;
  std::vector<Sample> app, minimal;
  for (int i = 0; i < rounds; ++i) {
    // Which program starts first alternates from round to round.
    for (int turn = 0; turn < 2; ++turn) {
      Sample sample;
      if ((i + turn) % 2 == 0) {
        std::filesystem::remove_all(root + "/data");
        if (!measure({QUORLIN_BIN, "--data-root", root + "/data"}, "Frontend boot ready", sample)) {
          std::fprintf(stderr, "gtk_startup_bench: quorlin never reported its first page script (60 s)\n");
          std::filesystem::remove_all(root);
          return 1;
        }
        app.push_back(sample);
      } else {
        if (!measure({MINIMAL_BIN}, "first page script", sample)) {
          std::fprintf(stderr, "gtk_startup_bench: the minimal program never reported its first page script (60 s)\n");
          std::filesystem::remove_all(root);
          return 1;
        }
        minimal.push_back(sample);
      }
    }
  }
  std::filesystem::remove_all(root);

  const std::vector<Row> rows = {
      {"process start to first page script", median_of(app, &Sample::seconds), median_of(minimal, &Sample::seconds),
       "s"},
      {"PSS of the UI process", median_of(app, &Sample::ui_mib), median_of(minimal, &Sample::ui_mib), "MiB"},
      {"PSS of the web process", median_of(app, &Sample::web_mib), median_of(minimal, &Sample::web_mib), "MiB"},
      {"PSS of all processes", median_of(app, &Sample::all_mib), median_of(minimal, &Sample::all_mib), "MiB"},
  };
  return report_rows(program, rounds, rows, 40, "minimal WebKitGTK", options->json_file) ? 0 : 1;
}
