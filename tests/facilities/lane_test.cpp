// Calls waiting on a facility's lane are bounded by the page memory they
// hold, not by their number: an honest burst waits its turn in full, a flood
// that fills the pages' budget is refused at once, and what the waiting calls
// held is given back once they have run.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/facilities/kit.h"
#include "platform/headless/headless_platform.h"
#include "platform/memory_budget.h"

namespace quorlin::shell::facilities {
namespace {

// A facility whose lane stays busy until the gate opens.
class GatedFacility final : public TableFacility {
 public:
  explicit GatedFacility(std::shared_future<void> gate) : TableFacility("gated") {
    on_lane("wait", [gate](const Args&) {
      gate.wait();
      return OrderedJson(nullptr);
    });
  }
};

TEST(FacilityLane, WaitingCallsAreBoundedByWhatTheyHoldNotByTheirCount) {
  platform::HeadlessPlatform::Options options;
  options.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
  platform::HeadlessPlatform platform(std::move(options));
  std::promise<void> open;
  auto facility = std::make_shared<GatedFacility>(open.get_future().share());
  facility->setup(platform.app());

  std::mutex mu;
  std::vector<std::string> refusals;
  std::atomic<int> answered{0};
  auto call = [&] {
    platform::Responder responder([&](bool ok, platform::OrderedJson value) {
      if (!ok) {
        std::lock_guard lock(mu);
        refusals.push_back(value.get<std::string>());
      }
      ++answered;
    });
    facility->handle("wait", platform::CommandCall("plugin:gated|wait", platform::WebviewInfo{"main", "main", ""},
                                                   platform::Json::object(), std::move(responder)));
  };

  platform::MemoryBudget& budget = platform::page_memory();
  const std::size_t before = budget.in_use();
  // The honest burst: ten thousand calls wait behind the first, none refused.
  for (int i = 0; i < 10001; ++i) call();
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  EXPECT_GE(budget.in_use(), before + 10000 * kLaneCallBytes) << "each waiting call holds its share";

  // The flood: with room left for ten more waiting calls, the next ten wait
  // and the ten after them are refused at once.
  auto filler = budget.take(budget.capacity() - budget.in_use() - 10 * kLaneCallBytes);
  ASSERT_TRUE(filler);
  for (int i = 0; i < 20; ++i) call();
  ASSERT_EQ(refusals.size(), 10u);
  for (const auto& refusal : refusals) {
    EXPECT_TRUE(refusal.starts_with(
        "the waiting call plugin:gated|wait needs 2048 more bytes of memory than pages may hold at once ("))
        << refusal;
  }
  filler.reset();

  open.set_value();
  EXPECT_TRUE(platform.settle(std::chrono::seconds(60)));
  EXPECT_EQ(answered.load(), 10001 + 20);
  EXPECT_EQ(budget.in_use(), before) << "the waiting calls gave back what they held";
}

}  // namespace
}  // namespace quorlin::shell::facilities
