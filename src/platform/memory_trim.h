// What the allocator keeps of the memory that pages made the process hold
// goes back to the system once they have let go of it.
//
// glibc keeps what is freed: in its arenas (one per thread that allocated,
// up to eight per core) and, below its dynamic mmap threshold (up to 32 MiB),
// in the heaps themselves, so a busy spell of large answers and pictures
// leaves the process holding their peak long after. Whenever the pages'
// memory (page_memory()) falls to its reserve or less after kTrimThrough
// bytes or more went through it, a thread of its own calls malloc_trim(0),
// which hands every arena's free pages back (at most once per
// kTrimInterval, so a load that empties the budget often pays little).
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/memory_budget.h"

namespace quorlin::platform {

inline constexpr std::size_t kTrimThrough = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTrimInterval{1000};

// Starts the trimming of `budget` (once per process: later calls do
// nothing). The thread is never joined: it only waits and trims.
void trim_memory_when_let_go(MemoryBudget& budget = page_memory());

// How many times the trimming ran (for tests and benchmarks).
std::size_t memory_trims();

}  // namespace quorlin::platform
