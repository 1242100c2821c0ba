/*
 * Tests of QueueEventLoop run on its own thread through start_thread. Posted jobs run on that
 * thread in the order they were posted, and call blocks its caller until the loop thread returns
 * the job's value. run_or_post runs a job inline when it is already on the loop thread. Once quit
 * has run, post returns false and call gives kEventLoopClosed, also for a call that was already
 * waiting.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event_loop.h"

using namespace quorlin::platform;
using namespace std::chrono_literals;

TEST(EventLoopTest, PostedJobsRunInOrderOnTheMainThread) {
  QueueEventLoop loop;
  loop.start_thread();
  std::vector<int> order;
  std::thread::id main_id;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(loop.post([&, i] {
      order.push_back(i);
      main_id = std::this_thread::get_id();
    }));
  }
  // The call is queued behind the 100 posts, so by the time it returns every posted job has run
  // and order can be read without a lock.
  auto r = loop.call([&] { return loop.is_main_thread(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value());
  EXPECT_FALSE(loop.is_main_thread());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(main_id, std::this_thread::get_id());
}

TEST(EventLoopTest, CallBlocksUntilTheMainThreadAnswers) {
  QueueEventLoop loop;
  loop.start_thread();
  std::atomic<bool> release{false};
  // This job spins until release is set and keeps the loop thread busy, so the caller's call stays
  // queued behind it.
  loop.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    auto r = loop.call([] { return 7; });
    EXPECT_EQ(r.value(), 7);
    answered = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(answered);  // the main thread is still busy
  release = true;
  caller.join();
  EXPECT_TRUE(answered);
}

TEST(EventLoopTest, RunOrPostIsInlineOnMainAndQueuedElsewhere) {
  QueueEventLoop loop;
  loop.start_thread();
  std::vector<std::string> seen;
  // Inside call the job runs on the loop thread: post queues behind the current job, while
  // run_or_post runs at once, so "inline" comes before "posted-before".
  loop.call([&] {
    loop.post([&] { seen.push_back("posted-before"); });
    loop.run_or_post([&] { seen.push_back("inline"); });
  });
  // An empty call drains the job posted above before seen is read.
  loop.call([] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"inline", "posted-before"}));
}

TEST(EventLoopTest, PostFailsAndCallsFailOnceStopped) {
  QueueEventLoop loop;
  loop.start_thread();
  loop.quit();
  EXPECT_FALSE(loop.post([] {}));
  auto r = loop.call([] { return 1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kEventLoopClosed);
}

TEST(EventLoopTest, CallersWaitingWhenTheLoopStopsGetAnError) {
  QueueEventLoop loop;
  loop.start_thread();
  std::atomic<bool> release{false};
  // The loop is quit from its own job while the caller's call is queued behind it, and that call
  // must fail rather than hang.
  loop.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    loop.quit();
  });
  std::thread caller([&] {
    auto r = loop.call([] { return 1; });
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  caller.join();
}
