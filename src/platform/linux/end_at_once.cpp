#include "platform/linux/end_at_once.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/log.h"
#include "platform/page_writes.h"

namespace quorlin::platform {

namespace {

std::atomic<bool> g_at_once{false};

// The output of an end at once, each piece on a thread of its own, detached:
// one that never returns is left to the process's end.
class EndOutput {
 public:
  template <class F>
  void run(F piece) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, piece = std::move(piece)]() mutable {
        piece();
        std::lock_guard lock(mu_);
        --running_;
        done_.notify_all();
      }).detach();
    } catch (...) {
      // No thread to be had: that piece of output is not written.
      std::lock_guard lock(mu_);
      --running_;
    }
  }
  // Until every piece has run, or `deadline`.
  void wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    done_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};
EndOutput g_output;

// A process as /proc/<pid>/stat tells it: its parent, and its start time
// (clock ticks after boot), which tells it apart from a later process given
// the same number.
struct Stat {
  pid_t parent = 0;
  unsigned long long started = 0;
};

// Reads /proc/<pid>/stat; false for an ended process (a zombie its parent
// has not reaped yet included). Plain stdio: this runs as the program ends,
// on whatever thread ends it.
bool read_stat(long pid, Stat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return false;
  // The name may hold anything, parentheses too: the fields follow the
  // last ')'. After it: state, parent, then the start time 19 fields on.
  const char* close = nullptr;
  for (const char* c = line; *c != '\0'; ++c) {
    if (*c == ')') close = c;
  }
  char state = 0;
  int ppid = 0;
  unsigned long long started = 0;
  if (close == nullptr ||
      std::sscanf(close + 1, " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                  &ppid, &started) != 3 ||
      ppid <= 0 || state == 'Z' || state == 'X') {
    return false;
  }
  out = {static_cast<pid_t>(ppid), started};
  return true;
}

// Every process by its parent, with its start time.
std::multimap<pid_t, std::pair<pid_t, unsigned long long>> children_by_parent() {
  std::multimap<pid_t, std::pair<pid_t, unsigned long long>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    Stat stat;
    if (read_stat(pid, stat)) out.emplace(stat.parent, std::make_pair(static_cast<pid_t>(pid), stat.started));
  }
  ::closedir(proc);
  return out;
}

// The processes below `root`, each with its start time.
std::vector<std::pair<pid_t, unsigned long long>> found_below(pid_t root) {
  const auto all = children_by_parent();
  std::vector<std::pair<pid_t, unsigned long long>> out;
  std::vector<pid_t> parents{root};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    auto [from, to] = all.equal_range(parents[i]);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      parents.push_back(it->second.first);
    }
  }
  return out;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  for (const auto& [pid, started] : found_below(root)) out.push_back(pid);
  return out;
}

void end_descendants(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto below = found_below(::getpid());
    if (below.empty() || std::chrono::steady_clock::now() >= until) return;
    // A handle on each process found, taken before it is checked to be the
    // one found (its start time unchanged): a process that has gone since,
    // its number given to another, is never signalled.
    std::vector<int> handles;
    for (const auto& [pid, started] : below) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // gone
      Stat now;
      if (read_stat(pid, now) && now.started == started) {
        handles.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    // The whole tree at once: a child outliving a parent killed first would
    // no longer be found below this process.
    for (int fd : handles) {
      (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void yield_to_end_at_once() {
  if (!g_at_once.load()) return;
  for (;;) ::pause();
}

void end_at_once(int status, std::chrono::milliseconds writes) {
  end_at_once(status, std::string(), log::Level::Info, writes);
}

void end_at_once(int status, std::string line, log::Level level, std::chrono::milliseconds writes) {
  // The orderly end, should it finish meanwhile, leaves the end to this one.
  if (g_at_once.exchange(true)) {
    // Another end at once is under way: it ends the process.
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + writes;
  // Logged while the writes are waited for: the logger's lock or the output
  // may be held by a thread that waits on a full pipe or a stopped terminal.
  if (!line.empty()) {
    g_output.run([line = std::move(line), level] { log::write(level, "app", "{}", line); });
  }
  // No write begins after this wait: one begun then would be cut by the
  // process's end.
  (void)PageWrites::wait_done_then_close(deadline);
  end_descendants();
  // stdio's lock may be held by a thread blocked in a write, for good.
  g_output.run([] {
    std::fflush(stdout);
    std::fflush(stderr);
  });
  g_output.wait_until(std::max(deadline, std::chrono::steady_clock::now() + kEndAtOnceOutput));
  ::_exit(status);
}

}  // namespace quorlin::platform
