// PoisonMutex under threads: exclusion, poisoning by a failing holder.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/sync.h"

namespace quorlin {
namespace {

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  PoisonMutex<long> counter(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto guard = counter.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        ++*guard;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  auto guard = counter.lock();
  EXPECT_EQ(*guard, 8 * 20000);
  EXPECT_FALSE(guard.poisoned());
}

TEST(PoisonMutex, HolderLeftByExceptionPoisonsForOtherThreads) {
  PoisonMutex<std::vector<int>> m;
  std::thread failing([&] {
    try {
      auto guard = m.lock();
      guard->push_back(1);
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  EXPECT_TRUE(m.is_poisoned());

  std::thread later([&] {
    auto guard = m.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, std::vector<int>{1});  // access is still given
  });
  later.join();
  EXPECT_TRUE(m.is_poisoned());  // stays poisoned until cleared

  m.clear_poison();
  EXPECT_FALSE(m.lock().poisoned());
}

TEST(PoisonMutex, NormalExitAndExceptionsOutsideTheScopeDoNotPoison) {
  PoisonMutex<> m;
  { auto guard = m.lock(); }
  EXPECT_FALSE(m.is_poisoned());

  // A guard taken while another exception is already unwinding poisons only
  // when a new exception leaves its own scope.
  struct LocksInDestructor {
    PoisonMutex<>& m;
    ~LocksInDestructor() { auto guard = m.lock(); }
  };
  try {
    LocksInDestructor l{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());

  // A moved guard still unlocks once and poisons once.
  try {
    auto a = m.lock();
    auto b = std::move(a);
    throw std::logic_error("fail");
  } catch (const std::logic_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(m.lock().poisoned());
}

}  // namespace
}  // namespace quorlin
