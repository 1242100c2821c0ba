#include <atomic>
#include <chrono>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/runtime.h"

using namespace quorlin::platform;
using namespace std::chrono_literals;

namespace {

// A runtime on the virtual clock, settled after each timer.
struct VirtualRuntime {
  VirtualClock clock;
  Runtime runtime{clock};
  VirtualRuntime() {
    clock.set_settle_hook([this] { ASSERT_TRUE(runtime.wait_idle(5s)); });
  }
  ~VirtualRuntime() {
    clock.set_settle_hook(nullptr);
    runtime.shutdown();
  }
};

struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string s) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

}  // namespace

TEST(RuntimeTest, DelayedTasksFireExactlyAtTheirDelay) {
  // The start-up delays, checked just before and just after each.
  struct Case {
    Duration delay;
  };
  for (Duration delay : {Duration(900ms), Duration(2s), Duration(5s), Duration(30s), Duration(3600s)}) {
    VirtualRuntime vr;
    std::atomic<int> fired{0};
    vr.runtime.spawn_after(delay, [&] { ++fired; });
    vr.clock.advance(delay - 1ns);
    EXPECT_EQ(fired, 0) << delay.count();
    vr.clock.advance(1ns);
    EXPECT_EQ(fired, 1) << delay.count();
  }
}

TEST(RuntimeTest, SleepInsideATaskFollowsTheVirtualClock) {
  VirtualRuntime vr;
  Log log;
  vr.runtime.spawn([&] {
    log.add("start");
    ASSERT_TRUE(vr.runtime.sleep(30s));
    log.add("after 30s");
  });
  ASSERT_TRUE(vr.runtime.wait_idle(5s));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"start"}));
  vr.clock.advance(29999ms);
  EXPECT_EQ(log.get().size(), 1u);
  vr.clock.advance(1ms);
  EXPECT_EQ(log.get().back(), "after 30s");
}

TEST(RuntimeTest, IntervalFirstTickAtOnceThenEveryPeriodWithCatchUp) {
  VirtualRuntime vr;
  std::atomic<int> ticks{0};
  std::atomic<int> long_check_at{-1};
  vr.runtime.spawn([&] {
    Interval interval(vr.runtime, 3600s);
    for (int i = 0; i < 5; ++i) {
      if (!interval.tick()) return;
      ++ticks;
      if (i == 1) {
        // The check begun at the second tick takes 70 minutes.
        long_check_at = ticks.load();
        vr.runtime.sleep(70min);
      }
    }
  });
  ASSERT_TRUE(vr.runtime.wait_idle(5s));
  EXPECT_EQ(ticks, 1);  // first tick at once
  vr.clock.advance(3600s);
  EXPECT_EQ(ticks, 2);
  // The tick due at 2h is overdue when the long check ends at 2h10m: it
  // completes at once.
  vr.clock.advance(70min - 1s);
  EXPECT_EQ(ticks, 2);
  vr.clock.advance(1s);
  EXPECT_EQ(ticks, 3);
  // The next tick keeps its schedule: due at 3h, 50 minutes later.
  vr.clock.advance(50min - 1s);
  EXPECT_EQ(ticks, 3);
  vr.clock.advance(1s);
  EXPECT_EQ(ticks, 4);
}

TEST(RuntimeTest, SpawnBlockingGivesResultOrFailureText) {
  RealClock clock;
  Runtime runtime(clock);
  auto ok = runtime.spawn_blocking([] { return 42; });
  auto bad = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  auto done = runtime.spawn_blocking([] {});
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(ok.wait().value(), 42);
  ASSERT_FALSE(bad.wait());
  EXPECT_EQ(bad.wait().error(), "task failed: disk on fire");
  EXPECT_TRUE(done.wait());
  runtime.shutdown();
  auto late = runtime.spawn_blocking([] { return 1; });
  EXPECT_FALSE(late.wait());
}

TEST(RuntimeTest, BlockedTasksDoNotStarveOthersAndShutdownWakesSleepers) {
  RealClock clock;
  Runtime runtime(clock);
  std::atomic<int> woke_false{0};
  for (int i = 0; i < 16; ++i) {
    runtime.spawn([&] {
      if (!runtime.sleep(3600s)) ++woke_false;
    });
  }
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  runtime.shutdown();
  EXPECT_EQ(woke_false, 16);
}

namespace {

// Polls `done` until it holds or a generous real-time deadline passes (not a
// timing assertion: the test only fails when the state never comes).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

TEST(RuntimeTest, PoolsKeepToTheirMaximumRunEverythingQueuedAndLetIdleThreadsGo) {
  RealClock clock;
  Runtime runtime(clock, RuntimeLimits{8, 4, 100ms});
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> tasks{0};
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(runtime.spawn([&tasks, gate] {
      gate.wait();
      ++tasks;
    }));
  }
  std::vector<BlockingHandle<int>> jobs;
  for (int i = 0; i < 100; ++i) {
    jobs.push_back(runtime.spawn_blocking([gate, i] {
      gate.wait();
      return i;
    }));
  }
  EXPECT_EQ(runtime.worker_threads(), 8u);
  EXPECT_EQ(runtime.blocking_threads(), 4u);
  EXPECT_FALSE(runtime.is_idle());
  open.set_value();
  ASSERT_TRUE(runtime.wait_idle(60s));
  EXPECT_EQ(tasks, 500);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(jobs[static_cast<std::size_t>(i)].wait().value(), i);

  EXPECT_TRUE(eventually([&] { return runtime.worker_threads() == 0 && runtime.blocking_threads() == 0; }));
  // A pool that has let its threads go starts them again.
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(runtime.spawn_blocking([] { return 7; }).wait().value(), 7);
  runtime.shutdown();
}

TEST(RuntimeTest, FullPoolsDoNotDeadlockOnTheWaitsTheyAllow) {
  // Far more tasks than threads, each waiting on the main thread and on a
  // blocking job, which waits on the main thread in turn: every one ends.
  RealClock clock;
  QueueEventLoop loop;
  loop.start_thread();
  Runtime runtime(clock, RuntimeLimits{2, 1, 10s});
  std::atomic<int> done{0};
  for (int i = 0; i < 300; ++i) {
    runtime.spawn([&] {
      auto on_main = loop.call([&] { return loop.is_main_thread(); });
      auto job = runtime.spawn_blocking([&] { return loop.call([] { return 1; }).value(); }).wait();
      if (on_main && *on_main && job && *job == 1) ++done;
    });
  }
  ASSERT_TRUE(runtime.wait_idle(120s));
  EXPECT_EQ(done, 300);
  EXPECT_LE(runtime.worker_threads(), 2u);
  EXPECT_LE(runtime.blocking_threads(), 1u);
  runtime.shutdown();
  loop.quit();
}

// The virtual clock moves a century from its start and no further: a step
// of any size stops there, with the timers due on the way fired, and the
// wall time follows without wrapping.
TEST(RuntimeTest, VirtualClockStopsAtTheEndOfItsSpan) {
  VirtualClock clock;
  const Instant start = clock.now();
  const WallTime wall_start = clock.wall_now();
  EXPECT_EQ(clock.room(), VirtualClock::kSpan);
  std::vector<std::string> fired;
  clock.schedule(start + VirtualClock::kSpan, [&] { fired.push_back("at the end"); });
  clock.schedule(start + VirtualClock::kSpan + 1ns, [&] { fired.push_back("beyond"); });
  clock.advance(1h);
  EXPECT_EQ(clock.now(), start + 1h);
  EXPECT_EQ(clock.room(), VirtualClock::kSpan - 1h);
  for (Duration step : {Duration::max(), Duration::max() - 1h}) {
    clock.advance(step);
    EXPECT_EQ(clock.now(), start + VirtualClock::kSpan);
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"at the end"}));
  EXPECT_EQ(clock.room(), Duration::zero());
  EXPECT_EQ(clock.wall_now() - wall_start, VirtualClock::kSpan);
  clock.advance_to(Instant::max());
  EXPECT_EQ(clock.now(), start + VirtualClock::kSpan);
}
