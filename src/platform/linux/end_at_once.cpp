#include "platform/linux/end_at_once.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/page_writes.h"

namespace quorlin::platform {

namespace {

std::atomic<bool> g_at_once{false};

// Every process's parent, from /proc/<pid>/stat (an ended process whose
// parent has not reaped it yet left out). Read with plain stdio:
// this runs as the program ends, on whatever thread ends it.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) continue;
    // The name may hold anything, parentheses too: the fields follow the
    // last ')'.
    const char* close = nullptr;
    for (const char* c = line; *c != '\0'; ++c) {
      if (*c == ')') close = c;
    }
    char state = 0;
    int ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid > 0 && state != 'Z' &&
        state != 'X') {
      out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) {
  const auto all = children_by_parent();
  std::vector<pid_t> out;
  std::vector<pid_t> parents{root};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    auto [from, to] = all.equal_range(parents[i]);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  return out;
}

void end_descendants(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::vector<pid_t> below = descendants(::getpid());
    if (below.empty() || std::chrono::steady_clock::now() >= until) return;
    // The whole tree at once: a child outliving a parent killed first would
    // no longer be found below this process.
    for (pid_t p : below) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void yield_to_end_at_once() {
  if (!g_at_once.load()) return;
  for (;;) ::pause();
}

void end_at_once(int status, std::chrono::milliseconds writes) {
  // The orderly end, should it finish meanwhile, leaves the end to this one.
  if (g_at_once.exchange(true)) {
    // Another end at once is under way: it ends the process.
    for (;;) ::pause();
  }
  // No write begins after this wait: one begun then would be cut by the
  // process's end.
  (void)PageWrites::wait_done_then_close(std::chrono::steady_clock::now() + writes);
  end_descendants();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace quorlin::platform
