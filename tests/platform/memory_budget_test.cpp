#include "platform/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/app.h"
#include "platform/command.h"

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

}  // namespace
}  // namespace quorlin::platform
