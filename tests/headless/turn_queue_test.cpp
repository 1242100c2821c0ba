// The queue of input lines: per sender, taken in turns, barriers in place,
// bounded.
#include "util/turn_queue.h"

#include <atomic>
#include <chrono>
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

// Takes the next line (done at once) as "sender:line".
std::string take_one(TurnQueue& queue) {
  auto item = queue.take();
  if (!item) return "end";
  queue.done(*item);
  return item->sender.value_or("-") + ":" + item->line;
}

// Takes the next line on a thread of its own, for a line that must wait.
class Taker {
 public:
  explicit Taker(TurnQueue& queue)
      : thread_([this, &queue] {
          next_ = take_one(queue);
          taken_ = true;
        }) {}
  ~Taker() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether a line was taken within a moment: false when it waits.
  bool taken_soon() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return taken_;
  }
  std::string next() {
    thread_.join();
    return next_;
  }

 private:
  std::string next_;
  std::atomic<bool> taken_{false};
  std::thread thread_;
};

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

// A waiting line counts its sender's label too: with a long label fewer
// lines fit a sender's bound than with a short one.
TEST(TurnQueueBounds, ASendersLabelCountsTowardItsBound) {
  const std::string label(100, 'w');
  const std::size_t bound = 2 * (10 + TurnQueue::kLineOverhead + label.size());
  TurnQueue queue({bound, 100 * bound, 1024});
  EXPECT_EQ(queue.put(std::string(10, 'x'), label), TurnQueue::Put::kQueued);
  EXPECT_EQ(queue.put(std::string(10, 'x'), label), TurnQueue::Put::kQueued);
  EXPECT_EQ(queue.put(std::string(10, 'x'), label), TurnQueue::Put::kSenderFull);
  EXPECT_EQ(queue.waiting_bytes(), bound);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued) << i;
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

// A large line waits in its sender's turn with its memory counted, and the
// reader goes on: another sender's line put after it is taken before it
// when the large line's sender has lines waiting ahead of it.
TEST(TurnQueueBounds, ALargeLineBehindItsSendersFloodHoldsNoOtherSender) {
  TurnQueue queue({1 << 20, 1 << 20, 16});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.put("small", "a"), TurnQueue::Put::kQueued);
  ASSERT_EQ(queue.put(std::string(1000, 'L'), "a"), TurnQueue::Put::kQueued);
  EXPECT_EQ(queue.put("version", "b"), TurnQueue::Put::kQueued);
  const std::vector<std::string> taken = take_all(queue);
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[1], "b:version");
  EXPECT_EQ(taken[4], "a:" + std::string(1000, 'L'));
  EXPECT_EQ(queue.waiting_bytes(), 0u);
}

// Lines larger than all lines may hold: one is read beyond the bound while
// it is next in its sender's turn (so it holds nobody for long), a second
// waits until the first has been handled, not merely taken. To its sender a
// large line counts as a small line at most, so a sender's large line is
// never refused for its size.
TEST(TurnQueueBounds, ALineLargerThanTheBoundIsReadAndASecondWaitsForItsRoom) {
  const std::size_t line = 10 + TurnQueue::kLineOverhead + 1;
  TurnQueue queue({4 * line, 4 * line, 64});
  ASSERT_EQ(queue.put(std::string(10, 'x'), "b"), TurnQueue::Put::kQueued);
  ASSERT_EQ(queue.put(std::string(1000, 'L'), "a"), TurnQueue::Put::kQueued);
  // The honest use beside it: another sender's small line still fits.
  ASSERT_EQ(queue.put(std::string(10, 'y'), "c"), TurnQueue::Put::kQueued);
  std::atomic<bool> put{false};
  std::thread reader([&] {
    EXPECT_EQ(queue.put(std::string(2000, 'M'), "d"), TurnQueue::Put::kQueued);
    put = true;
  });
  auto b = queue.take();
  auto a = queue.take();
  ASSERT_TRUE(b && a);
  EXPECT_EQ(a->line.size(), 1000u);
  queue.done(*b);
  // Taken but not handled: the second large line still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(put.load());
  queue.done(*a);
  reader.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"c:" + std::string(10, 'y'), "d:" + std::string(2000, 'M')}));
  EXPECT_EQ(queue.waiting_bytes(), 0u);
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

// The input ends while the reader waits for room (a signal closes the
// queue from another thread): the waiting line and any later one are not
// kept, and what was queued before is still taken.
TEST(TurnQueueBounds, ClosingLetsAWaitingReaderGoAndKeepsWhatWasQueued) {
  const std::size_t line = 10 + TurnQueue::kLineOverhead + 1;
  TurnQueue queue({100 * line, line, 1024});
  ASSERT_EQ(queue.put(std::string(10, 'x'), "a"), TurnQueue::Put::kQueued);
  std::thread reader([&] { EXPECT_EQ(queue.put(std::string(10, 'y'), "a"), TurnQueue::Put::kStopped); });
  queue.close();
  reader.join();
  EXPECT_EQ(queue.put("late", std::nullopt), TurnQueue::Put::kStopped);
  EXPECT_EQ(take_one(queue), "a:" + std::string(10, 'x'));
  EXPECT_FALSE(queue.take());
}

// A sender on hold (its taken call still being read) gives up its turns,
// and no other sender's: its later lines wait, in their order, and a
// barrier after them that waits for held senders waits too, until it is
// released.
TEST(TurnQueue, ASenderOnHoldKeepsItsLaterLinesAndHoldsNoOther) {
  TurnQueue queue(kRoomy);
  for (const Put& put : std::vector<Put>{{"a", "1"}, {"a", "2"}, {"b", "1"}, {"a", "3"}, {"b", "2"}}) {
    ASSERT_EQ(queue.put(put.line, put.sender), TurnQueue::Put::kQueued);
  }
  ASSERT_EQ(queue.put("x", std::nullopt, 0, true), TurnQueue::Put::kQueued);
  ASSERT_EQ(queue.put("3", "b"), TurnQueue::Put::kQueued);
  EXPECT_EQ(take_one(queue), "a:1");
  queue.hold("a");
  queue.hold("a");  // held twice: released twice
  EXPECT_EQ(take_one(queue), "b:1");
  EXPECT_EQ(take_one(queue), "b:2");
  Taker taker(queue);
  EXPECT_FALSE(taker.taken_soon()) << "took a line while its sender was on hold";
  queue.release("a");
  EXPECT_FALSE(taker.taken_soon()) << "took a line after one of two releases";
  queue.release("a");
  EXPECT_EQ(taker.next(), "a:2");
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a:3", "-:x", "b:3"}));
}

// A sender on hold with no later line waiting still holds a barrier that
// waits for held senders (a `settle`) put after it, as for any line before
// it; any other barrier passes it. The honest use beside it: another
// sender's lines put before the barrier are still taken meanwhile.
TEST(TurnQueue, ABarrierThatWaitsForHeldSendersWaitsForOneThatHasNoLaterLine) {
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waits for held senders" : "passes them");
    TurnQueue queue(kRoomy);
    for (const Put& put : std::vector<Put>{{"a", "write"}, {"b", "1"}}) {
      ASSERT_EQ(queue.put(put.line, put.sender), TurnQueue::Put::kQueued);
    }
    ASSERT_EQ(queue.put("x", std::nullopt, 0, waits), TurnQueue::Put::kQueued);
    ASSERT_EQ(queue.put("2", "b"), TurnQueue::Put::kQueued);
    EXPECT_EQ(take_one(queue), "a:write");
    queue.hold("a");
    EXPECT_EQ(take_one(queue), "b:1");
    Taker taker(queue);
    if (waits) {
      EXPECT_FALSE(taker.taken_soon()) << "took the barrier while a line before it was held";
      queue.release("a");
    }
    EXPECT_EQ(taker.next(), "-:x");
    if (!waits) queue.release("a");
    EXPECT_EQ(take_all(queue), (std::vector<std::string>{"b:2"}));
  }
}

// The input ends while a sender is on hold: its lines still waiting are
// taken once it is released, and the end comes only then (also when nothing
// of it waits, so that what the held line hands on is handled before the
// end). The honest use beside it: the other senders' lines are taken first.
TEST(TurnQueue, TheEndWaitsForEveryHeldSender) {
  TurnQueue queue(kRoomy);
  for (const Put& put : std::vector<Put>{{"a", "1"}, {"a", "2"}, {"b", "1"}}) {
    ASSERT_EQ(queue.put(put.line, put.sender), TurnQueue::Put::kQueued);
  }
  EXPECT_EQ(take_one(queue), "a:1");
  queue.hold("a");
  queue.hold("c");  // a sender with nothing waiting
  queue.close();
  EXPECT_EQ(take_one(queue), "b:1");
  {
    Taker taker(queue);
    EXPECT_FALSE(taker.taken_soon()) << "went on with a sender on hold";
    queue.release("a");
    EXPECT_EQ(taker.next(), "a:2");
  }
  Taker end(queue);
  EXPECT_FALSE(end.taken_soon()) << "ended with a sender on hold";
  queue.release("c");
  EXPECT_EQ(end.next(), "end");
}

// A barrier (a line that is not a call: a window's going, a window event, a
// listing) waits for no sender on hold, as the held call may wait for what
// the barrier or the lines after it let go: it is taken once the lines that
// may be taken have been, and the held sender's lines go on after it, in
// their order, once it is released; past several barriers too. A barrier
// that waits for held senders waits for them (the test above).
TEST(TurnQueue, ABarrierWaitsForNoSenderOnHoldAndItsLinesGoOnAfterIt) {
  TurnQueue queue(kRoomy);
  for (const Put& put : std::vector<Put>{{"a", "1"}, {"a", "2"}, {"b", "1"}, {"a", "3"}, {std::nullopt, "going"},
                                         {"c", "1"}, {"a", "4"}, {std::nullopt, "windows"}, {"a", "5"}, {"b", "2"}}) {
    ASSERT_EQ(queue.put(put.line, put.sender), TurnQueue::Put::kQueued);
  }
  EXPECT_EQ(take_one(queue), "a:1");
  queue.hold("a");
  EXPECT_EQ(take_one(queue), "b:1");
  EXPECT_EQ(take_one(queue), "-:going") << "the barrier waited for the held sender";
  EXPECT_EQ(take_one(queue), "c:1") << "the held sender's lines hold no other sender after the barrier";
  EXPECT_EQ(take_one(queue), "-:windows") << "the second barrier waited for the held sender";
  EXPECT_EQ(take_one(queue), "b:2");
  queue.release("a");
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a:2", "a:3", "a:4", "a:5"}));
}

// The end comes before the last line (an exit): of the lines waiting, only
// those of the senders on hold, and of the sender whose line is taken but
// not done (its call may be about to hold it), are taken, in their order,
// and only once their holds let go; the end comes after them. Every other
// line is dropped (a large one's room too) and no line is put any more.
// The honest use beside it: without a sender on hold the end comes once the
// in-hand sender's lines have been taken.
TEST(TurnQueue, AnEndBeforeTheLastLineTakesOnlyTheHeldSendersLines) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "a sender on hold" : "none on hold");
    TurnQueue queue(kRoomy);
    for (const Put& put : std::vector<Put>{{"a", "1"}, {"b", "1"}, {"a", "2"}, {std::nullopt, "x"}, {"a", "3"},
                                           {"c", "1"}, {"b", "2"}, {"c", std::string(2000, 'L')}}) {
      ASSERT_EQ(queue.put(put.line, put.sender), TurnQueue::Put::kQueued);
    }
    EXPECT_EQ(take_one(queue), "a:1");
    if (held) queue.hold("a");
    auto in_hand = queue.take();
    ASSERT_TRUE(in_hand);
    EXPECT_EQ(*in_hand->sender + ":" + in_hand->line, "b:1");
    queue.end_keeping_held();
    queue.done(*in_hand);
    EXPECT_EQ(queue.put("late", "a"), TurnQueue::Put::kStopped);
    EXPECT_EQ(take_one(queue), "b:2") << "the in-hand sender's lines were dropped";
    if (held) {
      Taker taker(queue);
      EXPECT_FALSE(taker.taken_soon()) << "took a held sender's line";
      queue.release("a");
      EXPECT_EQ(taker.next(), "a:2");
      EXPECT_EQ(take_one(queue), "a:3") << "the held sender's lines past a barrier were dropped";
    }
    EXPECT_EQ(take_one(queue), "end");
    EXPECT_EQ(queue.waiting_lines(), 0u);
    EXPECT_EQ(queue.waiting_bytes(), 0u);
  }
}

}  // namespace
}  // namespace quorlin::text
