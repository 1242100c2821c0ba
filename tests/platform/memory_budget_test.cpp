#include "platform/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/command.h"
#include "util/encoding.h"

namespace quorlin::platform {
namespace {

using std::chrono::milliseconds;

TEST(MemoryBudget, LeasesHoldTheirBytesUntilTheyEnd) {
  MemoryBudget budget(100);
  {
    auto a = budget.take(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.take(41)) << "the sum of the leases is bounded, not each alone";
    auto b = budget.take(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(a->grow(1));
    EXPECT_EQ(a->size(), 60u) << "a failed growth keeps what the lease held";
    a->shrink_to(10);
    EXPECT_TRUE(b->grow(50));
    MemoryBudget::Lease moved = std::move(*b);
    EXPECT_EQ(moved.size(), 90u);
    EXPECT_EQ(budget.in_use(), 100u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 100u);
  EXPECT_FALSE(budget.take(101, milliseconds(1000))) << "more than the whole budget is refused at once";
}

TEST(MemoryBudget, AWaitingRequestGetsRoomThatIsGivenBack) {
  MemoryBudget budget(100);
  auto held = budget.take(80);
  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(20));
    held->release();
  });
  auto waited = budget.take(50, milliseconds(10000));
  giver.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(budget.in_use(), 50u);
  EXPECT_FALSE(budget.take(51, milliseconds(10))) << "no room comes: refused after the wait";
}

// Waits for `done`, timing nothing in the test: only when it never comes
// (a fault) does the test end, failed, after kNever, rather than spin.
constexpr milliseconds kNever{120000};
void until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + kNever;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "the budget's queue never reached the state the test waits for\n");
      std::abort();
    }
    std::this_thread::yield();
  }
}

using Room = MemoryBudget::Room;

// Waiters begun one after another: the k-th a thread in the turn of page
// "page<k>" that runs `wait(k, answer)` and records its answer; the next
// begins once the one before waits (or was answered already), `apart`
// later. The destructor waits for them all.
template <class Answer>
class Waiters {
 public:
  template <class Wait>
  void begin(const MemoryBudget& budget, int n, Wait wait, milliseconds apart = milliseconds(0)) {
    for (int k = 0; k < n; ++k) {
      threads_.emplace_back([this, wait, k] {
        const MemoryBudget::PageTurn turn("page" + std::to_string(k));
        Answer answer{};
        wait(k, answer);
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(answer));
      });
      until([&] { return budget.waiting() + answered() == static_cast<std::size_t>(k + 1); });
      std::this_thread::sleep_for(apart);
    }
  }
  std::size_t answered() const {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  // Waits for every waiter; their answers, in the order they came.
  const std::vector<Answer>& join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return answers_;
  }
  ~Waiters() { join(); }

 private:
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};
constexpr milliseconds kLong{600000};  // never reached: the test ends long before

TEST(MemoryBudget, WaitingRequestsAreServedOldestFirstAndTakesThatNeverWaitNeverQueue) {
  MemoryBudget budget(100);
  MemoryBudget::Lease old = budget.empty();
  MemoryBudget::Lease young = budget.empty();
  auto filler = budget.take(70);
  std::mutex mu;
  std::vector<std::string> order;
  std::thread first([&] {
    ASSERT_TRUE(old.grow(80, kLong));
    std::lock_guard lock(mu);
    order.push_back("old");
  });
  until([&] { return budget.waiting() == 1; });
  std::atomic<bool> young_done{false};
  std::thread second([&] {
    ASSERT_TRUE(young.grow(30, kLong));
    std::lock_guard lock(mu);
    order.push_back("young");
    young_done = true;
  });
  until([&] { return budget.waiting() == 2 || young_done; });
  EXPECT_FALSE(young_done) << "room for the younger request, but an older one waits: it waits behind it";

  EXPECT_TRUE(budget.take(10)) << "a take that never waits is given room that fits, whoever waits";
  EXPECT_FALSE(budget.take(31)) << "and is refused at once when none is there";

  filler->release();
  first.join();
  EXPECT_EQ(budget.in_use(), 80u) << "the older request had the room first";
  EXPECT_FALSE(young_done);
  old.release();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"old", "young"}));
  EXPECT_EQ(budget.let_go_count(), 0u);
}

// Waiting requests take turns by page: a page's small request is served
// before the younger requests of a page that already had its turn, however
// many that page has waiting; within a page, the oldest first.
TEST(MemoryBudget, WaitingRequestsTakeTurnsByPage) {
  MemoryBudget budget(100);
  auto filler = budget.take(100);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  std::vector<MemoryBudget::Lease> leases;
  leases.reserve(5);
  for (int i = 0; i < 5; ++i) leases.push_back(budget.empty());  // ages in this order
  // What has been served so far, read under the lock the waiters write it
  // under.
  auto served = [&] {
    std::lock_guard lock(mu);
    return order;
  };
  auto ask = [&](int lease, std::string page, std::size_t bytes, std::size_t waiting) {
    threads.emplace_back([&, lease, page, bytes] {
      const MemoryBudget::PageTurn turn(page);
      ASSERT_TRUE(leases[lease].grow(bytes, kLong));
      std::lock_guard lock(mu);
      order.push_back(page + std::to_string(lease));
    });
    until([&] { return budget.waiting() == waiting; });
  };
  // The flooding page's requests are the oldest; the other page's is younger.
  ask(0, "flood", 60, 1);
  ask(1, "flood", 60, 2);
  ask(2, "flood", 60, 3);
  ask(4, "small", 50, 4);
  filler->release();  // the flood's oldest comes first; then it is the small page's turn
  until([&] { return served().size() == 1; });
  leases[0].release();
  until([&] { return served().size() == 2; });
  EXPECT_EQ(served(), (std::vector<std::string>{"flood0", "small4"})) << "the flood's younger requests waited";
  leases[4].release();
  until([&] { return served().size() == 3; });
  leases[1].release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"flood0", "small4", "flood1", "flood2"}));
  leases.clear();
  EXPECT_EQ(budget.in_use(), 0u);
}

// A small request that fits is given room at once, also while a large
// request that cannot be served yet comes before it; one that is not small
// waits its turn.
TEST(MemoryBudget, ASmallRequestThatFitsNeverWaitsBehindALargeOne) {
  MemoryBudget budget(64 * 100);
  auto filler = budget.take(64 * 60);
  MemoryBudget::Lease large = budget.empty();
  std::thread waiter([&] {
    const MemoryBudget::PageTurn turn("large");
    ASSERT_TRUE(large.grow(64 * 50, kLong));
  });
  until([&] { return budget.waiting() == 1; });
  MemoryBudget::Lease small = budget.empty();
  {
    const MemoryBudget::PageTurn turn("small");
    EXPECT_TRUE(small.grow(100, kLong)) << "a small request that fits";
  }
  std::atomic<bool> larger_done{false};
  MemoryBudget::Lease larger = budget.empty();
  std::thread second([&] {
    const MemoryBudget::PageTurn turn("small");
    ASSERT_TRUE(larger.grow(64 * 2, kLong));
    larger_done = true;
  });
  until([&] { return budget.waiting() == 2 || larger_done; });
  EXPECT_FALSE(larger_done) << "not small: it waits behind the large request";
  filler->release();
  waiter.join();
  second.join();
  EXPECT_EQ(large.size(), 64u * 50);
  EXPECT_EQ(larger.size(), 64u * 2);
}

TEST(MemoryBudget, YoungerWaitersThatMayLetGoDoSoForTheOldestAndTheYoungestFirst) {
  // Leases made in this order: `a` is the oldest.
  MemoryBudget budget(100);
  MemoryBudget::Lease a = budget.empty();
  MemoryBudget::Lease b = budget.empty();
  MemoryBudget::Lease c = budget.empty();
  ASSERT_TRUE(b.grow(30));
  ASSERT_TRUE(c.grow(30));
  auto filler = budget.take(40);
  const MemoryBudget::Wait may_let_go{kLong, true};
  // b and c cannot be served, and neither's letting go would serve the
  // other: both hold what they have and wait.
  Room b_room{}, c_room{};
  std::thread tb([&] { b_room = b.ask(50, may_let_go); });
  until([&] { return budget.waiting() == 1; });
  std::thread tc([&] { c_room = c.ask(50, may_let_go); });
  until([&] { return budget.waiting() == 2; });
  EXPECT_EQ(budget.let_go_count(), 0u) << "letting go that makes no room for the head is not asked for";
  // The oldest comes: the youngest lets go, enough for it, and no more.
  std::thread ta([&] { EXPECT_TRUE(a.grow(30, kLong)); });
  tc.join();
  EXPECT_EQ(c_room, Room::kLetGo);
  EXPECT_EQ(c.size(), 30u) << "the lease still holds it until its owner lets go";
  c.release();
  ta.join();
  EXPECT_EQ(budget.let_go_count(), 1u);
  EXPECT_EQ(budget.waiting(), 1u) << "b holds and waits";
  EXPECT_EQ(budget.in_use(), 100u);
  // c asks again in its own age: behind b, the older.
  std::thread tc2([&] { c_room = c.ask(30, MemoryBudget::Wait{kLong}); });
  until([&] { return budget.waiting() == 2; });
  filler->release();
  a.release();
  tb.join();
  EXPECT_EQ(b_room, Room::kGiven);
  EXPECT_EQ(b.size(), 80u);
  b.release();
  tc2.join();
  EXPECT_EQ(c_room, Room::kGiven);
  EXPECT_EQ(budget.in_use(), 30u);
}

TEST(MemoryBudget, WaitersThatMayNotLetGoHoldWhatTheyHaveAndWaitInOrder) {
  MemoryBudget budget(100);
  MemoryBudget::Lease old = budget.empty();
  MemoryBudget::Lease young = budget.empty();
  ASSERT_TRUE(young.grow(60));
  auto filler = budget.take(40);
  std::thread t_old([&] { EXPECT_TRUE(old.grow(40, kLong)); });
  until([&] { return budget.waiting() == 1; });
  Room young_room{};
  std::thread t_young([&] { young_room = young.ask(10, MemoryBudget::Wait{kLong, false}); });
  until([&] { return budget.waiting() == 2; });
  filler->release();
  t_old.join();
  old.release();
  t_young.join();
  EXPECT_EQ(young_room, Room::kGiven);
  EXPECT_EQ(young.size(), 70u);
  EXPECT_EQ(budget.let_go_count(), 0u);
}

TEST(MemoryBudget, TheHeadsWaitIsBoundedAndTheQueueMovesOn) {
  MemoryBudget budget(100);
  MemoryBudget::Lease head = budget.empty();
  MemoryBudget::Lease next = budget.empty();
  auto filler = budget.take(100);
  std::atomic<bool> next_done{false};
  std::thread t_head([&] { EXPECT_FALSE(head.grow(60, milliseconds(50))) << "no room came: refused"; });
  until([&] { return budget.waiting() == 1; });
  std::thread t_next([&] {
    EXPECT_TRUE(next.grow(60, kLong));
    next_done = true;
  });
  t_head.join();
  EXPECT_FALSE(next_done);
  filler->release();
  t_next.join();
  EXPECT_EQ(budget.in_use(), 60u);

  // What would not fit even with everything else given back is refused at
  // once, whatever the wait (the test would hang otherwise); what fits
  // then waits for it.
  EXPECT_FALSE(next.grow(41, kLong));
  EXPECT_EQ(next.ask(41, MemoryBudget::Wait{kLong, true}), Room::kRefused);
  EXPECT_FALSE(budget.take(101, kLong));
  EXPECT_TRUE(next.grow(40, kLong));
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(MemoryBudget, LeasedTextsGrowInTheirTurnAndLetGoAsTheyWere) {
  MemoryBudget budget(64 * 1024);
  MemoryBudget::Lease old = budget.empty();
  MemoryBudget::Lease lease = budget.empty();
  std::string text = "[";
  EXPECT_EQ(reserve_leased(text, lease, 20000, kLong), 0u);
  const std::size_t held = lease.size();
  EXPECT_GE(held, text.capacity());
  text.append(20000, 'x');
  auto filler = budget.take(budget.capacity() - budget.in_use());
  std::thread t_old([&] { EXPECT_TRUE(old.grow(10000, kLong)); });
  until([&] { return budget.waiting() == 1; });
  Room room{};
  EXPECT_NE(reserve_leased(text, lease, 20000, MemoryBudget::Wait{kLong, true}, room), 0u);
  EXPECT_EQ(room, Room::kLetGo);
  EXPECT_EQ(text.size(), 20001u) << "the text as it was, for its owner to let go of";
  EXPECT_EQ(lease.size(), held);
  text = std::string();
  lease.release();
  t_old.join();
  filler->release();
  old.release();
  // Asked again in its age, for more than it held: the text fills that room
  // without growing its lease.
  ASSERT_TRUE(lease.grow(2 * held, kLong));
  text.reserve(2 * held);
  text = "[";
  EXPECT_EQ(reserve_leased(text, lease, held, kLong), 0u);
  EXPECT_EQ(lease.size(), 2 * held);
}

// One request's room shared out between two holders: each gives back its
// own part, the page holds the whole until both have, and what a small
// request took past a large head is given back with it, whichever holder
// lets go last.
TEST(MemoryBudget, ARoomSplitBetweenTwoHoldersIsGivenBackByEach) {
  MemoryBudget budget(64 * 1024 * 1024);
  const MemoryBudget::PageTurn turn("p");
  auto whole = budget.take(100000);
  ASSERT_TRUE(whole);
  MemoryBudget::Lease part = whole->split(40000);
  EXPECT_EQ(whole->size(), 60000u);
  EXPECT_EQ(part.size(), 40000u);
  EXPECT_EQ(budget.held_by("p"), 100000u);
  whole->release();
  EXPECT_EQ(budget.in_use(), 40000u);
  part = MemoryBudget::Lease();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.held_by("p"), 0u);
  // Taken past a large head that waits, then split: once both parts are
  // given back, in either order, small requests may take the whole small
  // room past a large head again.
  for (const bool part_first : {false, true}) {
    const std::size_t small = budget.small_room() / 4;  // the most a small request asks
    auto filler = budget.take(budget.capacity() - budget.small_room() - 4096);
    ASSERT_TRUE(filler);
    std::thread head([&] {
      const MemoryBudget::PageTurn other("q");
      MemoryBudget::Lease waits = budget.empty();
      EXPECT_TRUE(waits.grow(budget.capacity() / 2, kLong));
    });
    until([&] { return budget.waiting() == 1; });
    MemoryBudget::Lease passed = budget.empty();
    ASSERT_TRUE(passed.grow(small, std::chrono::milliseconds(200))) << "a small request passes the large head";
    MemoryBudget::Lease other = passed.split(small / 2);
    if (part_first) other.release();
    passed.release();
    other.release();
    std::vector<MemoryBudget::Lease> smalls(4);
    for (auto& l : smalls) {
      l = budget.empty();
      EXPECT_TRUE(l.grow(small, std::chrono::milliseconds(200))) << part_first;
    }
    smalls.clear();
    filler->release();
    head.join();
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

// The reserve: a page that holds more than its share never takes the last
// reserve() bytes, so a page inside its share has room for its small calls
// whoever holds the rest; the largest request a page may make alone still
// has the whole budget but the reserve.
TEST(MemoryBudget, APageInsideItsShareHasRoomWhileAnotherHoldsTheRest) {
  MemoryBudget budget(512 * 1024, 1024);
  ASSERT_EQ(budget.reserve(), 1024u);
  ASSERT_EQ(budget.share(), 128u);
  ASSERT_EQ(budget.page_limit(), budget.capacity() - budget.reserve());
  std::optional<MemoryBudget::Lease> large, large_call, small_calls, another;
  {
    const MemoryBudget::PageTurn turn("large");
    large = budget.take(budget.page_limit() - 10);
    ASSERT_TRUE(large) << "the largest a page may hold, less a call's arguments";
    large_call = budget.take(10);
    ASSERT_TRUE(large_call);
    EXPECT_EQ(budget.held_by("large"), budget.page_limit());
    // Its waiting calls, small as they are, never reach into the reserve.
    EXPECT_FALSE(budget.take(1));
    EXPECT_FALSE(budget.take(64, milliseconds(10))) << "waiting for it changes nothing";
  }
  {
    const MemoryBudget::PageTurn turn("small");
    small_calls = budget.take(budget.share());
    ASSERT_TRUE(small_calls) << "a page inside its share has room";
    EXPECT_FALSE(budget.take(1)) << "past its share, the reserve is not its";
  }
  {
    const MemoryBudget::PageTurn turn("another");
    another = budget.take(budget.share());
    ASSERT_TRUE(another) << "nor the first small page's alone: another fits its share beside it";
  }
  EXPECT_EQ(budget.held_by("small"), budget.share());
  large.reset();
  large_call.reset();
  EXPECT_EQ(budget.held_by("large"), 0u);
  {
    const MemoryBudget::PageTurn turn("small");
    EXPECT_TRUE(small_calls->grow(budget.page_limit() - 2 * budget.share())) << "room others gave back is anyone's";
  }
  // What a lease could never hold stops short of the reserve, at once.
  MemoryBudget::Lease alone = budget.empty();
  EXPECT_FALSE(alone.grow(budget.page_limit() + 1, kLong));
  small_calls.reset();
  another.reset();
  EXPECT_TRUE(alone.grow(budget.page_limit(), kLong));
  EXPECT_EQ(budget.in_use(), budget.page_limit());
}

// While a large request is the head, small requests of other pages that
// fit pass it only up to small_room() together; the room that others give
// back then goes to the head, which so gathers all it needs however many
// small requests keep coming, and they are served after it.
TEST(MemoryBudget, ALargeHeadGathersItsRoomWhileSmallRequestsKeepComing) {
  // Small: at most 100 bytes; small_room() 400. Only small_room() passes the
  // head here, however slowly the test runs (no pass_after()).
  MemoryBudget budget(64 * 100, 0, kPageMemoryWaitMost, kLong);
  ASSERT_EQ(budget.small_room(), 400u);
  constexpr int kFillers = 60;
  std::vector<MemoryBudget::Lease> fillers;
  {
    const MemoryBudget::PageTurn turn("others");
    for (int i = 0; i < kFillers; ++i) fillers.push_back(*budget.take(100));
  }
  std::mutex mu;
  std::vector<std::string> order;
  MemoryBudget::Lease large = budget.empty();
  std::thread head([&] {
    const MemoryBudget::PageTurn turn("large");
    ASSERT_TRUE(large.grow(64 * 50, kLong));
    std::lock_guard lock(mu);
    order.push_back("large");
  });
  until([&] { return budget.waiting() == 1; });
  std::vector<MemoryBudget::Lease> smalls(kFillers);
  std::atomic<int> given{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFillers; ++i) {
    // One gives back, a new small request comes: as a stream of small reads.
    fillers[i].release();
    threads.emplace_back([&, i] {
      const MemoryBudget::PageTurn turn("others");
      smalls[i] = budget.empty();  // younger than the head
      ASSERT_TRUE(smalls[i].grow(100, kLong));
      std::lock_guard lock(mu);
      order.push_back("small");
      ++given;
    });
    // Room is given inside release() and by a request that fits as it is
    // made, so once every thread started waits or has written down that it
    // was served, `order` is the order of serving so far.
    until([&] {
      std::lock_guard lock(mu);
      const auto head_done = static_cast<std::size_t>(std::count(order.begin(), order.end(), "large"));
      return budget.waiting() + static_cast<std::size_t>(given) + head_done == static_cast<std::size_t>(i) + 2;
    });
  }
  head.join();
  EXPECT_EQ(large.size(), 64u * 50);
  large.release();
  for (auto& t : threads) t.join();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kFillers + 1));
  const auto head_at = std::find(order.begin(), order.end(), "large") - order.begin();
  EXPECT_LE(head_at, 4) << "only small_room() passed the head";
  EXPECT_GE(head_at, 1) << "small requests that fit still passed it while it could not be served";
  smalls.clear();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Room that another page takes and gives back again, as its stream of
// requests does, never keeps a waiter it never serves waiting past its
// bound: each waiter, wherever it is in the queue, is refused while the
// stream goes on. Room of less than a page's share given back is not
// memory coming back, so the waiters are refused once their wait passes;
// a page's share or more keeps their wait from standing still, but no
// request before them is served, so they are refused once wait_most()
// passes; and a page whose requests are served before the waiter again
// after each turn of the waiter's own page moves it only once. The stream
// is of a page past its share (its small requests pass the large head) or
// inside it (the reserve). The honest uses beside it, memory that comes
// and goes while the room comes and queues that move, are the tests of
// waits that move below.
TEST(MemoryBudget, RoomOthersTakeAndGiveBackAgainNeverKeepsAWaiterTheyNeverServe) {
  struct Case {
    const char* name;
    std::size_t stream_bytes;  // what each of the stream's requests holds
    milliseconds wait_most;
    bool served_before;  // the waiters' pages take a turn before each of the stream's
  };
  constexpr milliseconds kWait{300};
  const Case cases[] = {
      {"a page inside its share: no memory comes back", 40, kLong, false},
      {"a page past its share: memory comes and goes", 100, milliseconds(1000), false},
      {"its requests served before the waiters, once each", 100, milliseconds(1000), true},
  };
  constexpr int kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small: at most 100 bytes; a page's share 64; never served by time
    // alone (no pass_after()).
    MemoryBudget budget(64 * 100, 512, c.wait_most, kLong);
    std::optional<MemoryBudget::Lease> filler;
    {
      const MemoryBudget::PageTurn turn("others");
      filler = budget.take(budget.page_limit() - 100);
    }
    ASSERT_TRUE(filler);
    std::vector<MemoryBudget::Lease> leases;
    leases.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) leases.push_back(budget.empty());
    Waiters<std::string> waiters;
    waiters.begin(budget, kWaiters,
                  [&](int i, std::string& outcome) { outcome = leases[i].grow(1000, kWait) ? "given" : "refused"; });
    // The stream: each request given back, then the next taken, for as
    // long as a waiter waits (at most 20 of the waiters' bounds).
    std::size_t streamed = 0;
    {
      const auto give_up = std::chrono::steady_clock::now() + 20 * std::max(kWait, c.wait_most);
      std::optional<MemoryBudget::Lease> held;
      while (waiters.answered() < kWaiters && std::chrono::steady_clock::now() < give_up) {
        if (c.served_before) {
          // Each waiter's page is served (a small request of its own), so
          // the stream's page comes before them again.
          for (int i = 0; i < kWaiters; ++i) {
            const MemoryBudget::PageTurn turn("page" + std::to_string(i));
            ASSERT_TRUE(budget.take(1, kLong));
          }
        }
        const MemoryBudget::PageTurn turn("stream");
        held.reset();
        held = budget.take(c.stream_bytes, kLong);
        ASSERT_TRUE(held);
        ++streamed;
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    const std::size_t while_streaming = waiters.answered();
    filler.reset();  // what still waits is served now
    const auto& outcomes = waiters.join();
    EXPECT_EQ(while_streaming, static_cast<std::size_t>(kWaiters)) << "a waiter still waited while the stream went on";
    EXPECT_EQ(outcomes, std::vector<std::string>(kWaiters, "refused"));
    EXPECT_GT(streamed, 0u);
    EXPECT_EQ(budget.waiting(), 0u);
  }
}

// A wait that moves waits on, however long its turn takes, and is served
// when its room comes; each case's waits take longer than the bound a wait
// that stands still has. A page's burst: requests of one page each take
// most of the budget, and each is served as the one before gives its room
// back. Memory that comes and goes: another page takes and gives back
// room all along (saves of 2 MiB, say) while a large request lacks more
// than comes back at once, until the holder lets go (pictures closed).
// The hostile uses beside them: the tests above and below, in which
// nothing before a waiter is served.
TEST(MemoryBudget, AWaitThatMovesWaitsOnUntilItsRoomComes) {
  constexpr milliseconds kWait{500}, kMost{2000};
  {
    SCOPED_TRACE("a page's burst");
    constexpr int kBurst = 25;
    constexpr milliseconds kHeld{100};  // each served request holds its room this long
    MemoryBudget budget(100, 0, kMost, kLong);
    std::vector<MemoryBudget::Lease> leases;
    leases.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i) leases.push_back(budget.empty());  // ages in the burst's order
    std::vector<std::thread> threads;
    std::atomic<int> served{0}, refused{0};
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      threads.emplace_back([&, i] {
        const MemoryBudget::PageTurn turn("burst");
        if (!leases[i].grow(60, kWait)) {
          ++refused;
          return;
        }
        ++served;
        std::this_thread::sleep_for(kHeld);
        leases[i].release();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, kBurst);
    EXPECT_EQ(refused, 0);
    // What the case shows holds only when the burst took longer than the bound.
    EXPECT_GT(std::chrono::steady_clock::now() - began, kMost);
  }
  {
    SCOPED_TRACE("memory that comes and goes");
    // Small: at most 100 bytes; a page's share 64.
    MemoryBudget budget(64 * 100, 512, kMost, kLong);
    std::optional<MemoryBudget::Lease> pictures;
    {
      const MemoryBudget::PageTurn turn("pictures");
      pictures = budget.take(budget.page_limit() - 1000);
    }
    ASSERT_TRUE(pictures);
    Waiters<std::string> reader;
    reader.begin(budget, 1, [&](int, std::string& outcome) {
      MemoryBudget::Lease lease = budget.empty();
      outcome = lease.grow(1500, kWait) ? "given" : "refused";
    });
    const auto let_go = std::chrono::steady_clock::now() + 3 * kWait;
    {
      const MemoryBudget::PageTurn turn("saves");
      std::optional<MemoryBudget::Lease> held;
      while (reader.answered() == 0) {
        if (pictures && std::chrono::steady_clock::now() >= let_go) pictures.reset();
        held.reset();
        held = budget.take(100, kLong);
        ASSERT_TRUE(held) << "a save was refused";
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    EXPECT_EQ(reader.join(), std::vector<std::string>{"given"});
    EXPECT_FALSE(pictures) << "served before the room came";
  }
}

// What pages' small calls hold comes and goes all along: room given back of
// less than a page's share brings no waiter nearer. Four waiters of four
// pages, begun one after another, each hold their small arguments while
// they wait and give them back once refused: each is refused its own wait
// after it began, not one wait after the refusal before it (as when every
// such room given back counted).
TEST(MemoryBudget, ARefusedWaitersSmallRoomGivenBackBringsNoOtherNearer) {
  constexpr milliseconds kWait{400}, kApart{100};
  constexpr int kWaiters = 4;
  MemoryBudget budget(64 * 100, 512, kLong, kLong);  // a page's share: 64 bytes
  std::optional<MemoryBudget::Lease> filler;
  {
    const MemoryBudget::PageTurn turn("others");
    filler = budget.take(budget.page_limit() - 100);
  }
  ASSERT_TRUE(filler);
  Waiters<std::pair<bool, std::chrono::steady_clock::duration>> waiters;
  waiters.begin(
      budget, kWaiters,
      [&](int, std::pair<bool, std::chrono::steady_clock::duration>& answer) {
        std::optional<MemoryBudget::Lease> arguments = budget.take(40);
        ASSERT_TRUE(arguments);
        MemoryBudget::Lease lease = budget.empty();
        const auto began = std::chrono::steady_clock::now();
        answer.first = lease.grow(1000, kWait);
        answer.second = std::chrono::steady_clock::now() - began;
        arguments.reset();
      },
      kApart);
  const auto& answers = waiters.join();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWaiters));
  for (const auto& [given, waited] : answers) {
    EXPECT_FALSE(given);
    EXPECT_LT(waited, 2 * kWait) << "its wait was counted again from another's refusal";
  }
}

// A waiter whose queue stands still is answered within wait_most() of when
// it began to wait, whatever its place in the queue. Memory is never given back and the
// waiters' own waits never end, so each is refused when wait_most() has
// passed since it began. The leases are made in the order opposite to the
// waits, so the last to begin waiting is the oldest and heads the queue:
// the refusals come in the order the waits began, each within wait_most()
// of its own start, not in the queue's order one wait_most() after another.
TEST(MemoryBudget, EachWaiterIsAnsweredWithinWaitMostOfItsOwnStartWhateverItsPlace) {
  constexpr milliseconds kMost{1000}, kApart{200};
  constexpr int kWaiters = 4;
  MemoryBudget budget(100, 0, kMost, kLong);
  auto filler = budget.take(100);
  ASSERT_TRUE(filler);
  std::vector<MemoryBudget::Lease> leases;
  leases.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) leases.push_back(budget.empty());  // leases[0] the oldest
  struct Answer {
    int waiter;
    bool given;
    std::chrono::steady_clock::duration waited;
  };
  Waiters<Answer> waiters;
  waiters.begin(
      budget, kWaiters,
      [&](int k, Answer& answer) {
        const auto began = std::chrono::steady_clock::now();
        answer.given = leases[kWaiters - 1 - k].grow(60, kLong);
        answer.waited = std::chrono::steady_clock::now() - began;
        answer.waiter = k;
      },
      kApart);
  const auto& answers = waiters.join();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWaiters));
  for (int k = 0; k < kWaiters; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(answers[k].waiter, k) << "answered in the queue's order rather than each from its own start";
    EXPECT_FALSE(answers[k].given);
    // Not one wait_most() after another: within the second of them.
    EXPECT_LT(answers[k].waited, 2 * kMost);
  }
  EXPECT_EQ(budget.waiting(), 0u);
}

// However often room comes and goes, a head that cannot be served is
// answered within wait_most() of when it began to wait: here a head whose
// own wait would never end, while a stream of small requests keeps giving
// room back and taking it again, is refused while the stream still goes on. What fits behind it is held pass_after() at most; what
// only fits once room comes back waits for it.
TEST(MemoryBudget, AHeadThatRoomNeverComesNearerToIsRefusedAndWhatFitsBehindItPassesIt) {
  struct Case {
    const char* name;
    milliseconds wait_most, pass_after;
    std::size_t behind;  // asked behind the head by another page (0: none)
    bool head_served;    // the filler is given back once what is behind is answered
  };
  const Case cases[] = {
      {"refused while room keeps coming back", milliseconds(300), kLong, 0, false},
      {"what fits behind passes, then the head is served", kLong, milliseconds(50), 1000, true},
      {"what fits behind passes, the head is still refused", milliseconds(2000), milliseconds(50), 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(64 * 100, 0, c.wait_most, c.pass_after);  // small: at most 100 bytes
    std::optional<MemoryBudget::Lease> filler;
    {
      const MemoryBudget::PageTurn turn("others");
      filler = budget.take(3800);
    }
    std::mutex mu;
    std::vector<std::string> order;
    auto answered = [&](const std::string& what) {
      std::lock_guard lock(mu);
      order.push_back(what);
    };
    auto answers = [&] {
      std::lock_guard lock(mu);
      return order.size();
    };
    MemoryBudget::Lease large = budget.empty();
    std::thread head([&] {
      const MemoryBudget::PageTurn turn("large");
      answered(large.grow(64 * 50, kLong) ? "large served" : "large refused");
    });
    until([&] { return budget.waiting() == 1; });
    MemoryBudget::Lease medium = budget.empty();
    std::thread behind;
    if (c.behind != 0) {
      behind = std::thread([&] {
        const MemoryBudget::PageTurn turn("medium");
        answered(medium.grow(c.behind, kLong) ? "medium served" : "medium refused");
      });
      until([&] { return budget.waiting() == 2 || answers() != 0; });
    }
    // A stream of small requests, one always held, until the head is answered.
    std::size_t small_answers = 0;
    {
      const MemoryBudget::PageTurn turn("stream");
      std::optional<MemoryBudget::Lease> held = budget.take(100, kLong);
      ASSERT_TRUE(held);
      const std::size_t expected = c.behind != 0 ? 2 : 1;
      while (answers() < expected) {
        if (c.head_served && answers() == expected - 1 && filler) filler.reset();
        auto next = budget.take(100, kLong);
        ASSERT_TRUE(next);
        held = std::move(next);
        ++small_answers;
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    head.join();
    if (behind.joinable()) behind.join();
    std::vector<std::string> expected;
    if (c.behind != 0) expected.push_back("medium served");
    expected.push_back(c.head_served ? "large served" : "large refused");
    EXPECT_EQ(order, expected);
    EXPECT_GT(small_answers, 0u) << "small requests were answered all along";
    EXPECT_EQ(budget.waiting(), 0u);
  }
}

// Requests served in their turns as room comes back wait on past their own
// wait: five pages each ask most of the budget while the room is given
// back a little at a time (a reply delivered piece by piece), far longer in
// all than each one's wait. Room coming back, and a request served before
// a waiter, each keep its wait from standing still. The hostile uses beside
// it: room that others take and give back again, and memory never given
// back (the tests above).
TEST(MemoryBudget, RequestsServedInTheirTurnsAsRoomComesBackWaitOnPastTheirWait) {
  constexpr milliseconds kWait{1000};
  MemoryBudget budget(100, 0, kPageMemoryWaitMost, kLong);
  constexpr int kPages = 5;
  std::mutex mu;
  std::vector<MemoryBudget::Lease*> holders;  // given back from the oldest
  std::optional<MemoryBudget::Lease> filler = budget.take(100);
  holders.push_back(&*filler);
  std::vector<MemoryBudget::Lease> leases;
  leases.reserve(kPages);
  for (int i = 0; i < kPages; ++i) leases.push_back(budget.empty());
  Waiters<std::string> waiters;
  waiters.begin(budget, kPages, [&](int i, std::string& outcome) {
    outcome = leases[i].grow(60, kWait) ? "served" : "refused";
    std::lock_guard lock(mu);
    holders.push_back(&leases[i]);
  });
  const auto began = std::chrono::steady_clock::now();
  while (waiters.answered() != kPages) {
    {
      std::lock_guard lock(mu);
      auto holder = std::find_if(holders.begin(), holders.end(), [](auto* l) { return l->size() != 0; });
      if (holder != holders.end()) (*holder)->shrink_to((*holder)->size() - 1);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(waiters.join(), std::vector<std::string>(kPages, "served"));
  // What the test shows holds only when the turns took longer than a wait.
  EXPECT_GT(std::chrono::steady_clock::now() - began, kWait);
}

// A request held behind the head for pass_after() passes it only while the
// head cannot be served: room enough for either, but not both, goes to the
// head, so a page's younger request is never served before its older one.
TEST(MemoryBudget, TheRoomOfAHeadThatCanBeServedIsNeverPassed) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    MemoryBudget budget(100, 0, kLong, milliseconds(1));
    std::optional<MemoryBudget::Lease> filler = budget.take(100);
    MemoryBudget::Lease older = budget.empty(), younger = budget.empty();
    std::mutex mu;
    std::vector<std::string> order;
    auto ask = [&](MemoryBudget::Lease& lease, std::size_t bytes, std::string name) {
      return std::thread([&, bytes, name] {
        const MemoryBudget::PageTurn turn("page");
        ASSERT_TRUE(lease.grow(bytes, kLong));
        std::lock_guard lock(mu);
        order.push_back(name);
      });
    };
    std::thread a = ask(older, 60, "older");
    until([&] { return budget.waiting() == 1; });
    std::thread b = ask(younger, 30, "younger");
    until([&] { return budget.waiting() == 2; });
    std::this_thread::sleep_for(milliseconds(5));  // the younger may pass from now on
    filler->shrink_to(40);  // room for the older or the younger, not both
    a.join();
    EXPECT_EQ(younger.size(), 0u) << "the younger took the room the head could be served with";
    older.release();
    b.join();
    EXPECT_EQ(order, (std::vector<std::string>{"older", "younger"}));
  }
}

TEST(MemoryBudget, RawAnswersReachThePlainSinkAsValuesAndKeepTheirLeaseUntilDelivered) {
  std::optional<OrderedJson> got;
  Responder plain([&](bool ok, OrderedJson v) {
    EXPECT_TRUE(ok);
    got = std::move(v);
  });
  EXPECT_TRUE(plain.resolve_raw(RawJson{R"([{"a":1},{"a":"x"}])", {}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"([{"a":1},{"a":"x"}])");
  EXPECT_FALSE(plain.resolve(OrderedJson(1))) << "answered once";

  MemoryBudget budget(100);
  std::size_t held_at_delivery = 0;
  Responder raw([](bool, OrderedJson) { FAIL() << "the raw sink takes raw answers"; },
                [&](bool ok, RawJson r) {
                  EXPECT_TRUE(ok);
                  EXPECT_EQ(r.text, "[1,2]");
                  held_at_delivery = budget.in_use();
                });
  EXPECT_TRUE(raw.resolve_raw(RawJson{"[1,2]", std::move(*budget.take(30))}));
  EXPECT_EQ(held_at_delivery, 30u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// Pieces of a large answer going out stir the waits behind it as memory
// coming back does: a waiter is not refused at its own wait while they go
// on, and wait_most() still bounds it; with nothing going out it is
// refused at its own wait.
TEST(MemoryBudget, AnswersGoingOutKeepTheWaitsBehindThemFromStandingStill) {
  MemoryBudget budget(100, 0, milliseconds(3000));
  auto held = budget.take(100);
  auto lease = budget.empty();
  std::atomic<bool> stirring{true};
  std::thread stirrer([&] {
    while (stirring.load()) {
      budget.stir();
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lease.grow(10, milliseconds(1000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(2900)) << "refused while the answers went out";
  stirring = false;
  stirrer.join();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lease.grow(10, milliseconds(1000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2900));
}

// Bytes held elsewhere (a picture's pixels) are answered without a copy:
// the answer keeps their owner, and the lease that counts them, until it
// has been delivered; a sink without bytes gets them as a value.
TEST(MemoryBudget, ASharedByteAnswerKeepsItsOwnerCountedUntilDelivered) {
  MemoryBudget budget(100);
  struct Owner {
    std::string bytes;
    MemoryBudget::Lease lease;
  };
  auto owner = std::make_shared<Owner>(Owner{"abc", std::move(*budget.take(40))});
  std::weak_ptr<Owner> watched = owner;
  std::optional<ByteAnswer> parked;
  Responder bytes([](bool, OrderedJson) { FAIL() << "the byte sink takes byte answers"; }, {},
                  [&](ByteAnswer a) { parked = std::move(a); });
  const std::string_view view = owner->bytes;
  EXPECT_TRUE(bytes.resolve_bytes(ByteAnswer::shared(std::move(owner), view)));
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->data(), "abc");
  EXPECT_EQ(parked->data().data(), view.data()) << "not copied";
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(budget.in_use(), 40u) << "counted by its owner's lease while the answer waits";
  parked.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(budget.in_use(), 0u);

  std::optional<OrderedJson> got;
  Responder plain([&](bool, OrderedJson v) { got = std::move(v); });
  auto kept = std::make_shared<std::string>("\x01\x02");
  EXPECT_TRUE(plain.resolve_bytes(ByteAnswer::shared(kept, *kept)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), "[1,2]");
}

// What pages let go is told each time enough went back through the budget,
// also while much else is still held; never for a little.
TEST(MemoryBudget, LettingGoIsToldWhenEnoughWentBackThrough) {
  MemoryBudget budget(1000, 100);
  int told = 0;
  budget.when_let_go(300, [&] { ++told; });
  budget.take(200).reset();
  EXPECT_EQ(told, 0) << "200 of 300 went through";
  {
    auto kept = budget.take(500);  // held all along, as an open database's cache is
    auto held = budget.take(400);
    held->shrink_to(350);
    EXPECT_EQ(told, 0) << "250 went through";
    held->shrink_to(250);
    EXPECT_EQ(told, 1) << "350 went through, though 750 are still held";
  }
  EXPECT_EQ(told, 2) << "the 750 let go at once";
  for (int i = 0; i < 2; ++i) budget.take(100).reset();
  EXPECT_EQ(told, 2) << "counted afresh after each time it is told: 200 went through since";
  budget.take(200).reset();
  EXPECT_EQ(told, 3);
}

TEST(MemoryBudget, PageArgumentsHoldTheirMemoryForTheLifeOfTheCall) {
  std::size_t before = page_memory().in_use();
  {
    auto args = read_args("cmd", R"({"values":[1,2,3,"four"]})");
    ASSERT_TRUE(args);
    EXPECT_GE(page_memory().in_use(), before + (*args)->memory_bytes());
  }
  EXPECT_EQ(page_memory().in_use(), before);
}

TEST(MemoryBudget, AByteBodyHoldsItsMemoryWhileAnyCopyOfItsCallLives) {
  const std::size_t before = page_memory().in_use();
  auto held = hold_byte_body("cmd", 4096);
  ASSERT_TRUE(held);
  std::optional<CommandCall> call;
  call.emplace("cmd", WebviewInfo{"main", "main", ""}, CommandBody(Bytes(4096)), Responder(),
               std::move(held).value());
  std::optional<CommandCall> copy = call;  // as a task's copy
  EXPECT_EQ(page_memory().in_use(), before + 4096);
  call.reset();
  EXPECT_EQ(page_memory().in_use(), before + 4096);
  copy.reset();
  EXPECT_EQ(page_memory().in_use(), before);

  auto refused = hold_byte_body("cmd", kPageMemoryBytes + 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the byte body of cmd needs 268435457 more bytes of memory")) << refused.error();
}


// A call's byte body takes its room by one rule wherever it is read: at
// once when it fits (the honest use), else, off the main thread, it waits
// for room given back rather than being refused at once; on the main
// thread it is refused at once.
TEST(MemoryBudget, AByteBodyThatFindsNoRoomWaitsForItOffTheMainThread) {
  constexpr std::size_t kBody = 1024 * 1024;
  {
    const MemoryBudget::PageTurn turn("writer");
    auto at_once = take_body_room(kBody);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(at_once->size(), kBody);
  }
  std::optional<MemoryBudget::Lease> holder;
  {
    const MemoryBudget::PageTurn turn("holder");
    holder = page_memory().take(page_memory().page_limit() - page_memory().in_use() - kBody / 2);
  }
  ASSERT_TRUE(holder);
  const MemoryBudget::PageTurn turn("writer");
  EXPECT_FALSE(take_body_room(kBody, false)) << "never waiting: refused at once";
  EXPECT_FALSE(hold_byte_body("cmd", kBody)) << "the main thread's body: refused at once";
  std::atomic<bool> answered{false};
  std::optional<MemoryBudget::Lease> waited;
  std::thread writer([&] {
    const MemoryBudget::PageTurn turn("writer");
    waited = take_body_room(kBody);
    answered = true;
  });
  until([&] { return page_memory().waiting() == 1 || answered; });
  EXPECT_FALSE(answered) << "it waits for room";
  holder.reset();
  writer.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->size(), kBody);
}


// A byte body's size is read from its text's length and padding before
// anything is decoded: one byte past the bound is refused whatever its
// padding (a text that would not even decode says so only when it fits).
TEST(MemoryBudget, ByteBodiesPastTheBoundAreRefusedBeforeTheyAreDecoded) {
  const std::string larger = "the byte body of cmd is larger than 67108864 bytes";
  // Texts whose first character is not base64: decoding would refuse them
  // as "not base64", so "larger" shows the size was read first.
  auto text_of = [](std::size_t bytes) {
    std::string text = std::string((bytes + 2) / 3 * 4, 'A');
    if (bytes % 3 != 0) text.replace(text.size() - (3 - bytes % 3), 3 - bytes % 3, 3 - bytes % 3, '=');
    text[0] = '*';
    return text;
  };
  struct Case {
    std::size_t bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kByteBodyMaxBytes + 1, larger},  // one character of padding
      {kByteBodyMaxBytes + 2, larger},  // none
      {kByteBodyMaxBytes + 3, larger},  // two
      {kByteBodyMaxBytes, "the byte body of cmd is not base64"},
      {kByteBodyMaxBytes - 1, "the byte body of cmd is not base64"},
  };
  for (const Case& c : cases) {
    const std::string text = text_of(c.bytes);
    EXPECT_EQ(encoding::base64_decoded_size(text), c.bytes);
    auto read = read_byte_body("cmd", text);
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.expected) << c.bytes;
  }
  // At the bound, a body decodes whole.
  std::string text = text_of(kByteBodyMaxBytes);
  text[0] = 'A';
  auto read = read_byte_body("cmd", text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), kByteBodyMaxBytes);
  EXPECT_EQ(encoding::base64_decoded_size(""), 0u);
  EXPECT_EQ(encoding::base64_decoded_size("QQ=="), 1u);
  EXPECT_EQ(encoding::base64_decoded_size("QUI="), 2u);
  EXPECT_EQ(encoding::base64_decoded_size("QUJD"), 3u);
}

}  // namespace
}  // namespace quorlin::platform

// Page memory outlives the program's static objects: a thread that lets go
// of a reply while the program ends (a database connection's thread, its
// last answer just delivered) finds the budget still there. The lease is
// let go after everything built during the run is destroyed.
TEST(MemoryBudgetDeathTest, PageMemoryHeldPastTheProgramsEndIsLetGoSafely) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the budget is built inside it
  EXPECT_EXIT(
      {
        static std::optional<MemoryBudget::Lease>* held = nullptr;
        std::atexit([] { delete held; });  // runs after what is built from here on is destroyed
        held = new std::optional<MemoryBudget::Lease>(page_memory().take(4096));
        ASSERT_TRUE(held->has_value());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}
