// The queue of input lines: per sender, taken in turns, barriers in place,
// bounded.
#include "util/turn_queue.h"

#include <atomic>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorlin::text {
namespace {

constexpr TurnQueue::Limits kRoomy{1 << 20, 1 << 22, 1024};

// Takes everything waiting (the queue closed first) as "sender:line" texts.
std::vector<std::string> take_all(TurnQueue& queue) {
  queue.close();
  std::vector<std::string> taken;
  while (auto item = queue.take()) {
    taken.push_back(item->sender.value_or("-") + ":" + item->line);
    queue.done(*item);
  }
  return taken;
}

struct Put {
  std::optional<std::string> sender;  // nullopt: a barrier
  std::string line;
};

struct OrderCase {
  const char* name;
  std::vector<Put> puts;
  std::vector<std::string> taken;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class TurnOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TurnOrder, LinesAreTakenInTurnsAndBarriersKeepTheirPlace) {
  TurnQueue queue(kRoomy);
  for (const Put& put : GetParam().puts) ASSERT_EQ(queue.put(put.line, put.sender), TurnQueue::Put::kQueued);
  EXPECT_EQ(take_all(queue), GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnOrder,
    ::testing::Values(
        // A flood of one sender: the others' lines are taken within one turn.
        OrderCase{"flood",
                  {{"a", "1"}, {"a", "2"}, {"a", "3"}, {"a", "4"}, {"b", "1"}, {"c", "1"}, {"b", "2"}},
                  {"a:1", "b:1", "c:1", "a:2", "b:2", "a:3", "a:4"}},
        // One sender alone: in the order put.
        OrderCase{"alone", {{"a", "1"}, {"a", "2"}, {"a", "3"}}, {"a:1", "a:2", "a:3"}},
        // A barrier comes after every line before it and before every line
        // after it, whoever sent them.
        OrderCase{"barrier",
                  {{"a", "1"}, {"a", "2"}, {"b", "1"}, {std::nullopt, "x"}, {"b", "2"}, {"a", "3"},
                   {std::nullopt, "y"}, {std::nullopt, "z"}, {"a", "4"}},
                  {"a:1", "b:1", "a:2", "-:x", "b:2", "a:3", "-:y", "-:z", "a:4"}},
        // Barriers alone keep their order.
        OrderCase{"barriers", {{std::nullopt, "1"}, {std::nullopt, "2"}}, {"-:1", "-:2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnQueueBounds, ASendersSmallLinesAreRefusedPastItsBoundWhileOthersAreQueued) {
  // Room for two lines of 10 bytes per sender.
  const std::size_t line = 10 + TurnQueue::kLineOverhead + 1;
  TurnQueue queue({2 * line, 100 * line, 1024});
  EXPECT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued);
  EXPECT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued);
  // The hostile use: a third line of the same sender is refused, nothing kept.
  EXPECT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kSenderFull);
  EXPECT_EQ(queue.waiting_lines(), 2u);
  // The honest use beside it: another sender's lines, and barriers, go in.
  EXPECT_EQ(queue.put(std::string(10, 'y'), "b"), TurnQueue::Put::kQueued);
  EXPECT_EQ(queue.put(std::string(10, 'y'), "b"), TurnQueue::Put::kQueued);
  EXPECT_EQ(queue.put("{}", std::nullopt), TurnQueue::Put::kQueued);
  // Once a line of the first sender is taken, it has room again.
  auto first = queue.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sender, "a");
  queue.done(*first);
  EXPECT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued);
  EXPECT_EQ(take_all(queue).size(), 5u);
  EXPECT_EQ(queue.waiting_bytes(), 0u);
}

TEST(TurnQueueBounds, AFullQueueHoldsTheReaderUntilALineIsTaken) {
  const std::size_t line = 10 + TurnQueue::kLineOverhead + 1;
  TurnQueue queue({100 * line, 2 * line, 1024});
  ASSERT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued);
  ASSERT_EQ(queue.put(std::string(10, 'x'), "b"), TurnQueue::Put::kQueued);
  std::atomic<bool> put{false};
  std::thread reader([&] {
    EXPECT_EQ(queue.put(std::string(10, 'x'), "c"), TurnQueue::Put::kQueued);
    put = true;
  });
  // The third line cannot have gone in: two lines fill the queue.
  EXPECT_FALSE(put.load());
  auto taken = queue.take();
  ASSERT_TRUE(taken);
  queue.done(*taken);
  reader.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"b:" + std::string(10, 'x'), "c:" + std::string(10, 'x')}));
}

TEST(TurnQueueBounds, ALargeLineIsHeldOnceAndTheReaderGoesOnWhenItIsHandled) {
  TurnQueue queue({1 << 20, 1 << 20, 16});
  ASSERT_EQ(queue.put("small", "a"), TurnQueue::Put::kQueued);
  std::atomic<bool> put{false};
  std::thread reader([&] {
    // Larger than a small line: counted against no bound, never refused.
    EXPECT_EQ(queue.put(std::string(1000, 'L'), "a"), TurnQueue::Put::kQueued);
    put = true;
  });
  auto small = queue.take();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->line, "small");
  queue.done(*small);
  auto large = queue.take();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->line.size(), 1000u);
  // Taken but not handled: the reader still waits.
  EXPECT_FALSE(put.load());
  queue.done(*large);
  reader.join();
  EXPECT_TRUE(put.load());
}

TEST(TurnQueueBounds, StoppingLetsAWaitingReaderGo) {
  const std::size_t line = 10 + TurnQueue::kLineOverhead + 1;
  TurnQueue queue({100 * line, line, 1024});
  ASSERT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued);
  std::thread reader([&] { EXPECT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kStopped); });
  queue.stop();
  reader.join();
  EXPECT_FALSE(queue.take());
}

}  // namespace
}  // namespace quorlin::text
