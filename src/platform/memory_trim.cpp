#include "platform/memory_trim.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorlin::platform {

namespace {

// Before main(): the arena limit holds only if it is set before a second
// thread first allocates.
[[gnu::constructor]] void limit_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, kArenas);
}

struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool due = false;
  std::atomic<std::size_t> trims{0};

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return due; });
        due = false;
      }
      ::malloc_trim(0);
      trims.fetch_add(1);
      // What is let go meanwhile waits for the next trim.
      std::this_thread::sleep_for(kTrimInterval);
    }
  }
};

// Never destroyed: its thread outlives main().
Trimmer& trimmer() {
  static Trimmer* const t = new Trimmer;
  return *t;
}

}  // namespace

void trim_memory_when_let_go(MemoryBudget& budget) {
  static std::once_flag started;
  std::call_once(started, [&budget] {
    Trimmer& t = trimmer();
    std::thread([&t] { t.run(); }).detach();
    budget.when_let_go(kTrimThrough, [&t] {
      {
        std::lock_guard lock(t.mu);
        t.due = true;
      }
      t.wake.notify_one();
    });
  });
}

std::size_t memory_trims() { return trimmer().trims.load(); }

}  // namespace quorlin::platform
