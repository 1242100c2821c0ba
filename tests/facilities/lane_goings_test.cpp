// A page that goes several times in a row, in process: each going's clean-up
// runs only once the writes kept at that going have run, however many
// goings follow, and the writes run in the order called; a write the lane
// has already taken when its page goes keeps the page's files as well.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/facilities/all.h"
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

platform::HeadlessPlatform::Options platform_options() {
  platform::HeadlessPlatform::Options options;
  options.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
  return options;
}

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
    platform::HeadlessPlatform platform(platform_options());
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

// Opens a "file" (an object filed as one) and writes to it on the lane, as
// fs's open and a handle's write do.
class HandleFacility final : public TableFacility {
 public:
  struct File {
    std::atomic<int> writes{0};
  };
  HandleFacility() : TableFacility("handle") {
    on("open", [this](const Args& a) {
      return OrderedJson(resources(app())->add(a, std::make_shared<File>(), ResourceTable::Kind::kFile));
    });
    on_lane(
        "write",
        [this](const Args& a) {
          ++resources(app())->get<File>(a.call().webview().window_label, a.rid())->writes;
          return OrderedJson(nullptr);
        },
        PageLanes::Kind::kWrites);
  }
};

struct Answer {
  bool ok = false;
  platform::OrderedJson value;
};

std::future<Answer> call(TableFacility& facility, const std::string& command, platform::Json args) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  platform::Responder responder(
      [answer](bool ok, platform::OrderedJson value) { answer->set_value(Answer{ok, std::move(value)}); });
  facility.handle(command, platform::CommandCall("plugin:handle|" + command, platform::WebviewInfo{"p", "p", ""},
                                                 std::move(args), std::move(responder)));
  return future;
}

// The page goes (once, twice as a crash reports it, or its window is
// destroyed) after the lane has taken its write and before the write has
// found its file: the file stays open until the write has run, which is
// answered ok, and is closed after.
TEST(LaneGoings, AWriteTheLaneHasTakenKeepsItsDocumentsFilesUntilItHasRun) {
  struct Case {
    const char* what;
    std::vector<bool> goings;  // each: whether the window is destroyed
  };
  const std::vector<Case> cases = {
      {"a reload", {false}},
      {"a crash (the page goes twice)", {false, false}},
      {"a reload, then the window destroyed", {false, true}},
      {"the window destroyed", {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::HeadlessPlatform platform(platform_options());
    auto lanes = page_lanes(platform.app());
    auto table = resources(platform.app());
    auto facility = std::make_shared<HandleFacility>();
    facility->setup(platform.app());
    auto rid = call(*facility, "open", platform::Json::object()).get();
    ASSERT_TRUE(rid.ok) << rid.value.dump();
    ASSERT_EQ(table->files(), 1u);

    // The lane takes the write, then waits here until the page has gone.
    std::promise<void> taken, gone;
    std::shared_future<void> went = gone.get_future().share();
    lanes->set_taken_hook([&taken, went] {
      taken.set_value();
      went.wait();
    });
    auto wrote = call(*facility, "write", platform::Json{{"rid", rid.value}});
    taken.get_future().wait();
    for (bool destroyed : c.goings) page_gone(platform.app(), "p", destroyed);
    EXPECT_EQ(table->files(), 1u) << "the file closed under the write the lane had taken";
    gone.set_value();

    auto answer = wrote.get();
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(platform.settle(std::chrono::seconds(60)));
    EXPECT_EQ(table->files(), 0u) << "the gone document's file was closed once its write had run";
    lanes->set_taken_hook({});
  }
}

}  // namespace
}  // namespace quorlin::shell::facilities
