// Small calls' arguments that find no room in the pages' memory budget take
// a place outside it: bounded per page and in all, and only for small ones.
#include "platform/small_call_room.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/memory_budget.h"

namespace quorlin::platform {
namespace {

// Arguments of about `bytes` of text.
std::string args_of_size(std::size_t bytes) { return R"({"rid":1,"pad":")" + std::string(bytes, 'p') + "\"}"; }

TEST(SmallCallRoom, SmallCallsOfPagesPastTheirShareAreReadWhileTheBudgetIsFullBoundedPerPageAndInAll) {
  MemoryBudget& budget = page_memory();
  ASSERT_EQ(budget.in_use(), 0u);
  // One page holds all that a page past its share may; pages inside their
  // share hold the reserve.
  std::vector<MemoryBudget::Lease> held;
  {
    const MemoryBudget::PageTurn turn("holder");
    held.push_back(*budget.take(budget.page_limit()));
  }
  for (std::size_t i = 0; i < MemoryBudget::kPagesInReserve; ++i) {
    const MemoryBudget::PageTurn turn("reserve " + std::to_string(i));
    held.push_back(*budget.take(budget.share()));
  }
  ASSERT_EQ(budget.in_use(), budget.capacity());
  const std::string close = args_of_size(16);
  {
    const MemoryBudget::PageTurn turn("holder");
    EXPECT_TRUE(read_args("plugin:resources|close", close)) << "the honest use: a page lets go of what it holds";
    EXPECT_EQ(small_calls_in_all(), 0u) << "its place is given back with its arguments";
  }

  std::vector<JsonArgs> kept;
  for (std::size_t page = 0; page < kSmallCallsInAll / kSmallCallsPerPage; ++page) {
    const MemoryBudget::PageTurn turn("page " + std::to_string(page));
    if (page == 0) {
      auto large = read_args("plugin:resources|close", args_of_size(kSmallCallBytes));
      ASSERT_FALSE(large);
      EXPECT_TRUE(large.error().starts_with("the arguments of plugin:resources|close needs ")) << large.error();
    }
    for (std::size_t i = 0; i < kSmallCallsPerPage; ++i) {
      auto args = read_args("plugin:resources|close", close);
      ASSERT_TRUE(args) << page << ", " << i << ": " << args.error();
      kept.push_back(*args);
    }
    auto past = read_args("plugin:resources|close", close);
    ASSERT_FALSE(past) << "a page holds " << kSmallCallsPerPage << " places at most";
    EXPECT_TRUE(past.error().starts_with("the arguments of plugin:resources|close needs ")) << past.error();
    EXPECT_EQ(small_calls_of(MemoryBudget::PageTurn::current()), kSmallCallsPerPage);
  }
  EXPECT_EQ(small_calls_in_all(), kSmallCallsInAll);
  {
    const MemoryBudget::PageTurn turn("another page");
    EXPECT_FALSE(read_args("plugin:resources|close", close)) << "all pages hold " << kSmallCallsInAll << " at most";
  }
  EXPECT_EQ(budget.in_use(), budget.capacity()) << "the places are outside the budget";

  kept.clear();
  held.clear();
  EXPECT_EQ(small_calls_in_all(), 0u);
  EXPECT_EQ(small_calls_of("page 0"), 0u);
  // With room, small and large arguments are held in the budget again.
  auto large = read_args("plugin:resources|close", args_of_size(64 * 1024));
  ASSERT_TRUE(large);
  EXPECT_GT(budget.in_use(), 64u * 1024);
  EXPECT_EQ(small_calls_in_all(), 0u);
}

}  // namespace
}  // namespace quorlin::platform
