// Start-up time and memory of the quorlin executable beside the smallest
// WebKitGTK program showing the same page, in the same run:
//   - the time from process start to the page's first script calling the
//     native side (quorlin: the boot report's log line);
//   - the memory as the PSS summed over the process and every process it
//     started (the web and network processes).
// Each program runs several times; the medians and their ratios are printed.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  auto all = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : all) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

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
  double pss_mib = 0;
};

// Starts `argv`, waits for a line holding `marker`, lets memory settle, and
// measures; then ends the whole process tree.
bool measure(const std::vector<std::string>& argv, const std::string& marker, Sample& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  FILE* from = ::fdopen(fds[0], "r");
  char line[8192];
  bool seen = false;
  while (std::fgets(line, sizeof line, from)) {
    if (std::string(line).find(marker) != std::string::npos) {
      seen = true;
      break;
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (seen) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page settle before reading memory
    long total = 0;
    for (pid_t p : tree(pid)) total += pss_kib(p);
    out.pss_mib = total / 1024.0;
  }
  auto all = tree(pid);
  for (auto it = all.rbegin(); it != all.rend(); ++it) ::kill(*it, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::fclose(from);
  return seen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!quorlin::testing::TestDisplay::ensure()) {
    std::printf("no display can be opened or started (Xvfb): nothing measured\n");
    return 0;
  }
  char dir_template[] = "/tmp/quorlin-bench-XXXXXX";
  const std::string root = ::mkdtemp(dir_template);
  std::vector<double> app_time, app_pss, min_time, min_pss;
  for (int i = 0; i < rounds; ++i) {
    Sample a, m;
    std::filesystem::remove_all(root + "/data");
    if (!measure({QUORLIN_BIN, "--data-root", root + "/data"}, "Frontend boot ready", a)) {
      std::fprintf(stderr, "quorlin never reported its first page script\n");
      return 1;
    }
    if (!measure({MINIMAL_BIN}, "first page script", m)) {
      std::fprintf(stderr, "the minimal program never reported its first page script\n");
      return 1;
    }
    app_time.push_back(a.seconds);
    app_pss.push_back(a.pss_mib);
    min_time.push_back(m.seconds);
    min_pss.push_back(m.pss_mib);
  }
  std::filesystem::remove_all(root);
  double at = median(app_time), mt = median(min_time), ap = median(app_pss), mp = median(min_pss);
  std::printf("medians of %d runs each\n", rounds);
  std::printf("%-40s %10s %10s %8s\n", "", "quorlin", "minimal", "ratio");
  std::printf("%-40s %9.3fs %9.3fs %8.2f\n", "process start to first page script", at, mt, at / mt);
  std::printf("%-40s %7.1fMiB %7.1fMiB %8.2f\n", "PSS of all processes", ap, mp, ap / mp);
  return 0;
}
