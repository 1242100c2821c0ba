// A page that goes several times in a row, in process: each going's clean-up
// runs only once the writes kept at that going have run, however many
// goings follow, and the writes run in the order called.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/facilities/kit.h"
#include "lib/facilities/page_lanes.h"
#include "platform/headless/headless_platform.h"

namespace quorlin::shell::facilities {
namespace {

// Writes wait for the gate, then note their name.
class WritingFacility final : public TableFacility {
 public:
  explicit WritingFacility(std::shared_future<void> gate) : TableFacility("writing") {
    on_lane(
        "write",
        [this, gate](const Args& a) {
          gate.wait();
          std::lock_guard lock(mu);
          log.push_back("write " + a.string("name"));
          return OrderedJson(nullptr);
        },
        PageLanes::Kind::kWrites);
  }
  void note(const std::string& what) {
    std::lock_guard lock(mu);
    log.push_back(what);
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
};

void write_from(TableFacility& facility, const std::string& name, std::atomic<int>& answered) {
  platform::Responder responder([&answered](bool, platform::OrderedJson) { ++answered; });
  facility.handle("write", platform::CommandCall("plugin:writing|write", platform::WebviewInfo{"p", "p", ""},
                                                 platform::Json{{"name", name}}, std::move(responder)));
}

TEST(LaneGoings, EachGoingsCleanUpWaitsForTheWritesKeptAtIt) {
  struct Case {
    const char* what;
    // Before each going, the writes the page sends (after the first, the
    // next document's).
    std::vector<std::vector<std::string>> writes;
  };
  const std::vector<Case> cases = {
      {"two goings, writes before the first only", {{"a", "b"}, {}}},
      {"two goings, writes before each", {{"a"}, {"b", "c"}}},
      {"three goings", {{"a"}, {"b"}, {"c"}}},
      {"three goings, the last with no write of its own", {{"a", "b"}, {"c"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::HeadlessPlatform platform([] {
      platform::HeadlessPlatform::Options options;
      options.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
      return options;
    }());
    auto lanes = std::make_shared<PageLanes>(platform.app().runtime());
    platform.app().manage(lanes);
    std::promise<void> open;
    auto facility = std::make_shared<WritingFacility>(open.get_future().share());
    facility->setup(platform.app());
    std::atomic<int> answered{0};
    // A write that runs (and waits for the gate) before the others: those
    // wait behind it, as a page's writes wait behind a large one.
    write_from(*facility, "running", answered);
    for (int i = 0; i < 6000 && lanes->waiting_calls() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(lanes->waiting_calls(), 0u);
    int sent = 1;
    std::vector<std::string> expected = {"write running"};
    for (std::size_t going = 0; going < c.writes.size(); ++going) {
      for (const auto& name : c.writes[going]) {
        write_from(*facility, name, answered);
        ++sent;
        expected.push_back("write " + name);
      }
      const std::string done = "clean-up " + std::to_string(going);
      lanes->page_gone("p", [facility, done] { facility->note(done); });
    }
    // Every going kept a waiting write: no clean-up has run yet.
    EXPECT_TRUE(facility->notes().empty());
    open.set_value();
    ASSERT_TRUE(platform.settle(std::chrono::seconds(60)));
    EXPECT_EQ(answered, sent);
    // Each clean-up comes after every write sent before its going.
    const auto notes = facility->notes();
    std::vector<std::string> writes;
    for (const auto& n : notes) {
      if (n.starts_with("write ")) writes.push_back(n);
    }
    EXPECT_EQ(writes, expected) << "the kept writes ran in the order called";
    std::size_t sent_before = 1;
    for (std::size_t going = 0; going < c.writes.size(); ++going) {
      sent_before += c.writes[going].size();
      const auto at = std::find(notes.begin(), notes.end(), "clean-up " + std::to_string(going));
      ASSERT_NE(at, notes.end()) << going;
      const auto writes_before = std::count_if(notes.begin(), at, [](const std::string& n) { return n.starts_with("write "); });
      EXPECT_GE(static_cast<std::size_t>(writes_before), sent_before) << "clean-up " << going << " came too early";
    }
  }
}

}  // namespace
}  // namespace quorlin::shell::facilities
