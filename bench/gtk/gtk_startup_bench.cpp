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

#include "display.h"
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
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  bool seen = pid > 0 && wait_for_marker(fds[0], marker, std::chrono::seconds(60));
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
  if (pid > 0) end_tree(pid);
  ::close(fds[0]);
  return seen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "gtk_startup_bench: %s\n"
               "usage: gtk_startup_bench [--rounds N] [--json FILE]\n"
               "  --rounds N   runs of each program, alternating which starts first (default 5)\n"
               "  --json FILE  also write the rows as JSON (hot path, ours, baseline, ratio)\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string json_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      if (arg.starts_with(name + "=")) return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--rounds")) {
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || n < 1 || n > 1000) return usage("--rounds takes a number from 1 to 1000");
      rounds = static_cast<int>(n);
    } else if (auto f = value("--json")) {
      json_file = *f;
    } else if (arg.starts_with("--benchmark_")) {
      // Google Benchmark flags that a caller passes to every program: not ours.
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (!quorlin::testing::TestDisplay::ensure()) {
    std::fprintf(stderr, "gtk_startup_bench: no display can be opened or started (Xvfb): nothing measured\n");
    return 1;
  }
  char dir_template[] = "/tmp/quorlin-bench-XXXXXX";
  const char* made = ::mkdtemp(dir_template);
  if (!made) {
    std::fprintf(stderr, "gtk_startup_bench: cannot make a temporary folder\n");
    return 1;
  }
  const std::string root = made;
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

  auto pick = [](const std::vector<Sample>& v, double Sample::*field) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.*field);
    return median(out);
  };
  struct Row {
    std::string path;
    double ours, baseline;
    const char* unit;
  };
  const Row rows[] = {
      {"process start to first page script", pick(app, &Sample::seconds), pick(minimal, &Sample::seconds), "s"},
      {"PSS of the UI process", pick(app, &Sample::ui_mib), pick(minimal, &Sample::ui_mib), "MiB"},
      {"PSS of the web process", pick(app, &Sample::web_mib), pick(minimal, &Sample::web_mib), "MiB"},
      {"PSS of all processes", pick(app, &Sample::all_mib), pick(minimal, &Sample::all_mib), "MiB"},
  };
  std::printf("medians of %d runs each, alternating which starts first; ratio = minimal / quorlin "
              "(above 1: quorlin is faster or smaller)\n",
              rounds);
  std::printf("%-40s %10s %10s %8s\n", "", "quorlin", "minimal", "ratio");
  std::string json = "[";
  for (const auto& r : rows) {
    const double ratio = r.ours > 0 ? r.baseline / r.ours : 0;
    char ours[32], base[32], rat[32];
    std::snprintf(ours, sizeof ours, r.unit[0] == 's' ? "%.3f %s" : "%.1f %s", r.ours, r.unit);
    std::snprintf(base, sizeof base, r.unit[0] == 's' ? "%.3f %s" : "%.1f %s", r.baseline, r.unit);
    std::snprintf(rat, sizeof rat, "%.2f", ratio);
    std::printf("%-40s %10s %10s %8s\n", r.path.c_str(), ours, base, rat);
    if (json.size() > 1) json += ",";
    json += std::string("{\"path\":\"") + r.path + "\",\"ours\":\"" + ours + "\",\"baseline\":\"" + base +
            " (minimal WebKitGTK)\",\"ratio\":\"" + rat + "\"}";
  }
  json += "]\n";
  if (!json_file.empty()) {
    std::ofstream out(json_file, std::ios::trunc);
    out << json;
    if (!out) {
      std::fprintf(stderr, "gtk_startup_bench: cannot write %s\n", json_file.c_str());
      return 1;
    }
  }
  return 0;
}
