// What the allocator keeps of the memory that pages made the process hold
// goes back to the system once they have let go of it.
//
// glibc keeps what is freed: in its arenas (one per thread that allocated,
// up to eight per core) and, below its dynamic mmap threshold (up to 32 MiB),
// in the heaps themselves, so a busy spell of large answers and pictures
// leaves the process holding their peak long after. Whenever the pages
// gave kTrimThrough bytes or more back to their memory (page_memory()), a
// thread of its own calls malloc_trim(0), which hands every arena's free
// pages back (at most once per kTrimInterval, so a busy load pays little).
// Not only once the budget empties: what stays held for long (open
// databases' caches, a picture kept) must not keep the rest from going.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/memory_budget.h"

namespace quorlin::platform {

// The allocator's arenas are also kept few (kArenas, set before main()
// runs, unless MALLOC_ARENA_MAX says otherwise): glibc's default of eight
// per core lets every lane and database thread keep a heap of its own
// whose free pages outlive the load, and trimming gives back only part of
// them (measured with a dozen busy windows: 619 MiB still resident 30 s
// after the load with the default, 178 MiB at once with four arenas, and a
// peak of 481 MiB instead of 754, the same calls answered).
inline constexpr int kArenas = 4;
inline constexpr std::size_t kTrimThrough = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTrimInterval{1000};

// Starts the trimming of `budget` (once per process: later calls do
// nothing). The thread is never joined: it only waits and trims.
void trim_memory_when_let_go(MemoryBudget& budget = page_memory());

// How many times the trimming ran (for tests and benchmarks).
std::size_t memory_trims();

}  // namespace quorlin::platform
