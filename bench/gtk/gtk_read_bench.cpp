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

#include "display.h"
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
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  auto report = pid > 0 ? read_report(fds[0], std::chrono::seconds(300)) : std::nullopt;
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
  if (pid > 0) end_tree(pid);
  ::close(fds[0]);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "gtk_read_bench: %s\n"
               "usage: gtk_read_bench [--rounds N] [--json FILE]\n"
               "  --rounds N   runs of each program, alternating which starts first (default 3)\n"
               "  --json FILE  also write the rows as JSON (hot path, ours, baseline, ratio)\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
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
    std::fprintf(stderr, "gtk_read_bench: no display can be opened or started (Xvfb): nothing measured\n");
    return 1;
  }
  char dir_template[] = "/tmp/quorlin-read-bench-XXXXXX";
  const char* made = ::mkdtemp(dir_template);
  if (!made) {
    std::fprintf(stderr, "gtk_read_bench: cannot make a temporary folder\n");
    return 1;
  }
  const std::string root = made;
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
      {"100 MiB read_file: page's time", pick(app, &Sample::seconds), pick(minimal, &Sample::seconds), "s"},
      {"100 MiB read_file: peak of the UI process", pick(app, &Sample::ui_mib), pick(minimal, &Sample::ui_mib), "MiB"},
      {"100 MiB read_file: peak of the web process", pick(app, &Sample::web_mib), pick(minimal, &Sample::web_mib),
       "MiB"},
  };
  std::printf("medians of %d runs each, alternating which starts first; ratio = minimal / quorlin "
              "(above 1: quorlin is faster or smaller)\n",
              rounds);
  std::printf("%-46s %10s %10s %8s\n", "", "quorlin", "minimal", "ratio");
  std::string json = "[";
  for (const auto& r : rows) {
    const double ratio = r.ours > 0 ? r.baseline / r.ours : 0;
    char ours[32], base[32], rat[32];
    std::snprintf(ours, sizeof ours, r.unit[0] == 's' ? "%.3f %s" : "%.1f %s", r.ours, r.unit);
    std::snprintf(base, sizeof base, r.unit[0] == 's' ? "%.3f %s" : "%.1f %s", r.baseline, r.unit);
    std::snprintf(rat, sizeof rat, "%.2f", ratio);
    std::printf("%-46s %10s %10s %8s\n", r.path.c_str(), ours, base, rat);
    if (json.size() > 1) json += ",";
    json += std::string("{\"path\":\"") + r.path + "\",\"ours\":\"" + ours + "\",\"baseline\":\"" + base +
            " (minimal WebKitGTK fetch)\",\"ratio\":\"" + rat + "\"}";
  }
  json += "]\n";
  if (!json_file.empty()) {
    std::ofstream out(json_file, std::ios::trunc);
    out << json;
    if (!out) {
      std::fprintf(stderr, "gtk_read_bench: cannot write %s\n", json_file.c_str());
      return 1;
    }
  }
  return 0;
}
