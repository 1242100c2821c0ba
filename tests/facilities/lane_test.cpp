// Calls waiting on a facility's lane are bounded by the page memory they
// hold, not by their number: an honest burst waits its turn in full, a flood
// that fills the pages' budget is refused at once, and what the waiting calls
// held is given back once they have run. Each page has lanes of its own: a
// flood of one page never holds or refuses another page's calls, and the
// calls of a page that went are dropped at once.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/facilities/all.h"
#include "lib/facilities/kit.h"
#include "lib/facilities/page_lanes.h"
#include "platform/headless/headless_platform.h"
#include "platform/memory_budget.h"
#include "platform/page_writes.h"
#include "platform/small_call_room.h"

namespace quorlin::shell::facilities {
namespace {

// A facility whose lane stays busy until the gate opens; "now" answers at
// once, "hold" holds `bytes` of page memory as a whole read does.
class GatedFacility final : public TableFacility {
 public:
  explicit GatedFacility(std::shared_future<void> gate) : TableFacility("gated") {
    on_lane("wait", [gate](const Args&) {
      gate.wait();
      return OrderedJson(nullptr);
    });
    on_lane("now", [](const Args&) { return OrderedJson("now"); });
    on_lane(
        "write",
        [this](const Args& a) {
          std::lock_guard lock(mu);
          written.push_back(a.string("name"));
          return OrderedJson(nullptr);
        },
        PageLanes::Kind::kWrites);
    on_lane("hold", [](const Args& a) {
      platform::MemoryBudget::Lease lease = platform::page_memory().empty();
      hold_memory(lease, static_cast<std::size_t>(a.integer("bytes")), a.call(), platform::kPageMemoryWait);
      return OrderedJson(lease.size());
    });
    // As "hold", its wait never ending while nothing is given back (the
    // test gives it back).
    on_lane("hold_long", [](const Args& a) {
      platform::MemoryBudget::Lease lease = platform::page_memory().empty();
      hold_memory(lease, static_cast<std::size_t>(a.integer("bytes")), a.call(), std::chrono::minutes(10));
      return OrderedJson(lease.size());
    });
  }
  std::mutex mu;
  std::vector<std::string> written;  // by "write", in the order run
};

// The answers of calls made from pages, by page, in the order they came.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<std::string, OrderedJson>> list;  // page, answer ({"ok": V} or {"error": E})
  std::size_t count() {
    std::lock_guard lock(mu);
    return list.size();
  }
  std::vector<std::string> errors(const std::string& page) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [p, a] : list) {
      if (p == page && a.contains("error")) out.push_back(a["error"].get<std::string>());
    }
    return out;
  }
};

void call_from(TableFacility& facility, Answers& answers, const std::string& page, const std::string& command,
               platform::Json args = platform::Json::object()) {
  platform::Responder responder([&answers, page](bool ok, platform::OrderedJson value) {
    std::lock_guard lock(answers.mu);
    answers.list.emplace_back(page, OrderedJson{{ok ? "ok" : "error", std::move(value)}});
  });
  facility.handle(command, platform::CommandCall("plugin:gated|" + command, platform::WebviewInfo{page, page, ""},
                                                 std::move(args), std::move(responder)));
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

platform::HeadlessPlatform::Options platform_options() {
  platform::HeadlessPlatform::Options options;
  options.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
  return options;
}

TEST(FacilityLane, WaitingCallsAreBoundedByWhatTheyHoldNotByTheirCount) {
  platform::HeadlessPlatform platform(platform_options());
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
  // in the budget, as many as a page has small calls' places wait in
  // those, and the ten after them are refused at once. (A page that holds
  // more than its share stops short of the budget's reserve: page_limit().)
  auto filler = budget.take(budget.page_limit() - budget.in_use() - 10 * kLaneCallBytes);
  ASSERT_TRUE(filler);
  const int flood = 20 + static_cast<int>(platform::kSmallCallsPerPage);
  for (int i = 0; i < flood; ++i) call();
  ASSERT_EQ(refusals.size(), 10u);
  for (const auto& refusal : refusals) {
    EXPECT_TRUE(refusal.starts_with(
        "the waiting call plugin:gated|wait needs 2048 more bytes of memory than pages may hold at once ("))
        << refusal;
  }
  filler.reset();

  open.set_value();
  EXPECT_TRUE(platform.settle(std::chrono::seconds(60)));
  EXPECT_EQ(answered.load(), 10001 + flood);
  EXPECT_EQ(budget.in_use(), before) << "the waiting calls gave back what they held";
  EXPECT_EQ(platform::small_calls_in_all(), 0u) << "and the places they waited in";
}

// Sixteen waiting calls fill the lanes here. The flooding page's own next
// call is refused; another page's call takes the place of the flood's newest
// and runs at once beside the flood's busy lane. When the flooding page goes,
// its waiting calls are answered at once and what they held returns; the
// call it was running finishes.
TEST(FacilityLane, OnePagesFloodNeverHoldsNorRefusesAnotherPagesCall) {
  platform::HeadlessPlatform platform(platform_options());
  auto lanes = std::make_shared<PageLanes>(platform.app().runtime(), 16 * kLaneCallBytes);
  platform.app().manage(lanes);
  std::promise<void> open;
  auto facility = std::make_shared<GatedFacility>(open.get_future().share());
  facility->setup(platform.app());
  platform::MemoryBudget& budget = platform::page_memory();
  const std::size_t before = budget.in_use();
  const std::string refused_wait =
      "the waiting call plugin:gated|wait needs 2048 more bytes of memory than pages may hold at once (";
  Answers answers;

  // One call runs (held at the gate), sixteen wait; the next is refused.
  call_from(*facility, answers, "flood", "wait");
  ASSERT_TRUE(wait_until([&] { return lanes->waiting_calls() == 0; }));
  for (int i = 0; i < 17; ++i) call_from(*facility, answers, "flood", "wait");
  ASSERT_EQ(answers.errors("flood").size(), 1u);
  EXPECT_TRUE(answers.errors("flood")[0].starts_with(refused_wait)) << answers.errors("flood")[0];
  EXPECT_EQ(lanes->waiting_calls(), 16u);

  // The other page's call is answered while the flood's lane is still busy.
  call_from(*facility, answers, "main", "now");
  ASSERT_TRUE(wait_until([&] { return answers.count() == 3; })) << "the other page's call waited for the flood";
  EXPECT_TRUE(answers.errors("main").empty());
  ASSERT_EQ(answers.errors("flood").size(), 2u) << "the flood's newest call gave up its place";
  EXPECT_TRUE(answers.errors("flood")[1].starts_with(refused_wait)) << answers.errors("flood")[1];
  EXPECT_EQ(lanes->waiting_calls(), 15u);

  // The flooding page goes: its waiting calls are answered at once.
  page_gone(platform.app(), "flood", false);
  EXPECT_EQ(answers.count(), 3u + 15u);
  const auto errors = answers.errors("flood");
  for (std::size_t i = 2; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], "the page that called plugin:gated|wait has gone");
  }
  EXPECT_EQ(lanes->waiting_bytes(), 0u);
  // A page of the same window loaded since calls again, behind the running call.
  call_from(*facility, answers, "flood", "now");
  open.set_value();
  EXPECT_TRUE(platform.settle(std::chrono::seconds(60)));
  EXPECT_EQ(answers.count(), 3u + 15u + 2u) << "the running call and the new page's call were answered";
  EXPECT_EQ(answers.errors("flood").size(), 17u);
  EXPECT_EQ(budget.in_use(), before) << "the waiting calls gave back what they held";
}

// Calls that wait for room in the page memory hold none of the threads the
// lanes share: with the memory held, more pages than the blocking pool has
// threads each have a call waiting for 2 MiB, and another page's call is
// answered meanwhile. Once room comes back, every waiting call is served.
TEST(FacilityLane, CallsWaitingForMemoryHoldNoThreadOfThePoolTheLanesShare) {
  platform::HeadlessPlatform platform(platform_options());
  std::promise<void> open;
  auto facility = std::make_shared<GatedFacility>(open.get_future().share());
  facility->setup(platform.app());
  platform::MemoryBudget& budget = platform::page_memory();
  const std::size_t pages = platform::RuntimeLimits{}.blocking + 8;
  std::optional<platform::MemoryBudget::Lease> filler;
  {
    const platform::MemoryBudget::PageTurn turn("holder");
    filler = budget.take(budget.page_limit() - budget.in_use());
  }
  ASSERT_TRUE(filler);
  Answers answers;
  for (std::size_t i = 0; i < pages; ++i) {
    call_from(*facility, answers, "page" + std::to_string(i), "hold_long", platform::Json{{"bytes", 2 * 1024 * 1024}});
  }
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == pages; })) << budget.waiting() << " calls wait";
  call_from(*facility, answers, "main", "now");
  ASSERT_TRUE(wait_until([&] { return answers.count() == 1; })) << "the other page's call waited for a thread";
  EXPECT_TRUE(answers.errors("main").empty());
  filler.reset();
  EXPECT_TRUE(platform.settle(std::chrono::seconds(60)));
  EXPECT_EQ(answers.count(), pages + 1);
  for (std::size_t i = 0; i < pages; ++i) EXPECT_TRUE(answers.errors("page" + std::to_string(i)).empty());
  open.set_value();
}

// A page that goes keeps its waiting writes: they run in order after the
// call that runs, while its waiting reads are answered at once; what comes
// after the page went runs once the last kept write has.
TEST(FacilityLane, APageThatGoesKeepsItsWaitingWritesInOrder) {
  platform::HeadlessPlatform platform(platform_options());
  auto lanes = std::make_shared<PageLanes>(platform.app().runtime());
  platform.app().manage(lanes);
  std::promise<void> open;
  auto facility = std::make_shared<GatedFacility>(open.get_future().share());
  facility->setup(platform.app());
  Answers answers;
  call_from(*facility, answers, "p", "wait");
  ASSERT_TRUE(wait_until([&] { return lanes->waiting_calls() == 0; }));
  call_from(*facility, answers, "p", "write", {{"name", "a"}});
  call_from(*facility, answers, "p", "now");
  call_from(*facility, answers, "p", "write", {{"name", "b"}});
  std::atomic<bool> after{false};
  lanes->page_gone("p", [&] {
    std::lock_guard lock(facility->mu);
    after = facility->written.size() == 2;
  });
  EXPECT_EQ(answers.errors("p"), (std::vector<std::string>{"the page that called plugin:gated|now has gone"}));
  EXPECT_EQ(lanes->waiting_calls(), 2u) << "the writes still wait";
  EXPECT_FALSE(after);
  // The waiting writes are under way for an end that does not wait for the
  // windows; the read running before them is not.
  EXPECT_EQ(platform::PageWrites::under_way(), 2u);
  EXPECT_FALSE(platform::PageWrites::wait_done(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  open.set_value();
  EXPECT_TRUE(platform::PageWrites::wait_done(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_TRUE(platform.settle(std::chrono::seconds(60)));
  EXPECT_EQ(facility->written, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(after) << "what follows the page's going ran after its kept writes";
  EXPECT_EQ(answers.count(), 4u);
}

// A call on a lane that asks for more than the budget less what its own
// page's waiting calls hold could never find room: it is refused at once,
// without waiting for room that cannot come. Calls asking the same when
// their page holds less on the lanes are answered in full.
TEST(FacilityLane, ACallThatCanNeverFitBesideItsOwnPagesWaitingCallsIsRefusedAtOnce) {
  platform::HeadlessPlatform platform(platform_options());
  std::promise<void> open;
  auto facility = std::make_shared<GatedFacility>(open.get_future().share());
  facility->setup(platform.app());
  platform::MemoryBudget& budget = platform::page_memory();
  const std::size_t before = budget.in_use();
  Answers answers;
  constexpr int kCalls = 20;
  // Room for the call itself and two more waiting calls beside it, of what
  // a page may hold (the budget less its reserve for pages that hold little).
  const std::size_t asked = budget.page_limit() - before - 3 * kLaneCallBytes;
  call_from(*facility, answers, "main", "wait");
  for (int i = 0; i < kCalls; ++i) call_from(*facility, answers, "main", "hold", {{"bytes", asked}});
  open.set_value();
  // Each refused call would otherwise wait 5 s for room in turn.
  ASSERT_TRUE(wait_until([&] { return answers.count() == kCalls + 1; }));
  const auto errors = answers.errors("main");
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(kCalls - 3));
  for (const auto& error : errors) {
    EXPECT_TRUE(error.starts_with("plugin:gated|hold needs " + std::to_string(asked) +
                                  " more bytes of memory than pages may hold at once ("))
        << error;
  }
  std::lock_guard lock(answers.mu);
  for (std::size_t i = answers.list.size() - 3; i < answers.list.size(); ++i) {
    EXPECT_EQ(answers.list[i].second, OrderedJson({{"ok", asked}})) << "the last calls find room";
  }
}

// An object taken from the resource table (as `image|rgba` takes an image
// on its lane) stays whole when its page closes it or goes meanwhile, and
// the page memory it came with stays counted, until the taker lets go. One
// nobody took gives its memory back at its close.
TEST(FacilityLane, AnObjectTakenFromTheTableOutlivesItsCloseWithItsMemory) {
  struct Pixels {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4096, 7);
  };
  platform::MemoryBudget& budget = platform::page_memory();
  const platform::CommandCall call("plugin:image|new", platform::WebviewInfo{"p", "p", ""}, platform::Json::object(),
                                   platform::Responder([](bool, platform::OrderedJson) {}));
  const Args args(call);
  constexpr std::size_t kHeld = 1 << 20;
  for (const bool taken : {true, false}) {
    for (const bool going : {false, true}) {
      SCOPED_TRACE(std::string(taken ? "taken" : "not taken") + (going ? ", its page goes" : ", closed"));
      ResourceTable table;
      const std::size_t before = budget.in_use();
      std::optional<platform::MemoryBudget::Lease> lease = budget.take(kHeld);
      ASSERT_TRUE(lease);
      const std::uint64_t rid =
          table.add(args, std::make_shared<Pixels>(), ResourceTable::Kind::kDocument, std::move(*lease));
      std::shared_ptr<Pixels> held = taken ? table.get<Pixels>("p", rid) : nullptr;
      std::weak_ptr<Pixels> watch = taken ? held : nullptr;
      if (going) {
        table.close_documents("p", table.next_document("p"), false);
      } else {
        table.close("p", rid);
      }
      EXPECT_EQ(table.size(), 0u);
      EXPECT_THROW(table.get<Pixels>("p", rid), CallError);
      if (taken) {
        EXPECT_EQ(held->bytes, std::vector<std::uint8_t>(4096, 7));
        EXPECT_EQ(budget.in_use(), before + kHeld) << "the memory went before its object";
        held.reset();
        EXPECT_TRUE(watch.expired());
      }
      EXPECT_EQ(budget.in_use(), before);
    }
  }
}

}  // namespace
}  // namespace quorlin::shell::facilities
