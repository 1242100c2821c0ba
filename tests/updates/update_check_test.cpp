// The periodic check: its schedule on the virtual clock, and each outcome's
// log line and event.
#include "desktop/update_check.h"
#include "update_fixture.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;

// Gives these tests the headless app, the recorded logs and events, and the scripted updater.
class UpdateCheck : public UpdateFixture {};

// Only version and notes are set; every other field keeps its default.
platform::UpdateRecord record(const char* version, std::optional<std::string> notes) {
  platform::UpdateRecord r;
  r.version = version;
  r.notes = std::move(notes);
  return r;
}

TEST_F(UpdateCheck, ScheduleWithTheSlowCheckAndItsCatchUp) {
  auto updater = use_scripted();
  // First check 10 s; the check due an hour after it ends takes 70 min.
  updater->durations = {10s, 0s, 70min, 0s, 0s};
  auto a = app();
  const auto t0 = a.clock().now();
  // The loop runs as a task on the app's runtime, so it advances only when the test advances the
  // virtual clock; the lambda holds its own copy of the handle.
  a.runtime().spawn([a] { desktop::run_update_check_loop(a); });
  // The first check is expected at 30 s, so nothing may start in the first 29 s.
  platform_->advance(29s);
  EXPECT_TRUE(updater->starts().empty());
  // Four virtual hours cover all five expected starts, the last at 3 h 0 min 40 s.
  platform_->advance(4h);
  auto starts = updater->starts();
  ASSERT_GE(starts.size(), 5u);
  // The first check starts at 30 s and takes 10 s, so it ends at 40 s, the point the later
  // deadlines are counted from.
  const auto end_first = 30s + 10s;
  // Trace: the third check starts at 1 h 0 min 40 s and takes 70 min, ending at 2 h 10 min 40 s,
  // past its 2 h 0 min 40 s deadline, so the fourth starts at once and the fifth returns to 3 h 0
  // min 40 s.
  std::vector<platform::Duration> expected = {30s, end_first, end_first + 1h,
                                              // overdue: as soon as the long one ends
                                              end_first + 1h + 70min,
                                              // next deadline on the grid, 50 min later
                                              end_first + 3h};
  // Both sides are truncated to whole seconds, so sub-second differences in the virtual clock do
  // not fail the comparison.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(starts[i] - t0).count(),
              std::chrono::duration_cast<std::chrono::seconds>(expected[i]).count())
        << "check " << i;
  }
}

TEST_F(UpdateCheck, OutcomeTable) {
  // `not_ready` makes ready() fail with that text, `answer` is what check() returns, `log` is the
  // expected outcome line, and `event` the single event emitted, if any.
  struct Case {
    const char* what;
    std::optional<std::string> not_ready;
    Result<std::optional<platform::UpdateRecord>> answer;
    std::optional<std::string> log;
    std::optional<std::string> event;
  };
  using Found = std::optional<platform::UpdateRecord>;
  std::vector<Case> cases;
  cases.push_back({"update with notes", {}, Found(record("1.0.34", "Fixes")), "INFO app_lib Update available: 1.0.34",
                   R"(update-available {"body":"Fixes","currentVersion":"1.0.33","version":"1.0.34"})"});
  cases.push_back({"update without notes", {}, Found(record("1.0.34", std::nullopt)),
                   "INFO app_lib Update available: 1.0.34",
                   R"(update-available {"body":"","currentVersion":"1.0.33","version":"1.0.34"})"});
  cases.push_back({"no update", {}, Found(), "INFO app_lib No updates available, current version: 1.0.33",
                   R"(update-not-available {"currentVersion":"1.0.33"})"});
  cases.push_back({"check failed", {}, fail("error sending request"), "ERROR app_lib Update check failed: error sending request",
                   R"(update-error "error sending request")"});
  // A failure message containing the lowercase phrase anywhere is logged at DEBUG as an
  // unconfigured local build with no event; the next case shows the match is case-sensitive.
  cases.push_back({"check failed, no endpoints", {}, fail("x does not have any endpoints y"),
                   "DEBUG app_lib Updater not configured (local build)", std::nullopt});
  cases.push_back({"check failed, capitalised phrase", {}, fail("Does not have any endpoints"),
                   "ERROR app_lib Update check failed: Does not have any endpoints",
                   R"(update-error "Does not have any endpoints")"});
  // When ready() fails, the log says "Failed to get updater" while the event says "Failed to
  // initialize updater".
  cases.push_back({"updater not obtained", "bad key", Found(), "ERROR app_lib Failed to get updater: bad key",
                   R"(update-error "Failed to initialize updater: bad key")"});
  cases.push_back({"updater not obtained, no endpoints", "Updater does not have any endpoints set.", Found(),
                   "DEBUG app_lib Updater not configured (local build)", std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case installs its own scripted updater, so one case's `not_ready` and `answer` do not
    // reach the next.
    auto updater = use_scripted();
    updater->not_ready = c.not_ready;
    updater->answer = c.answer;
    // Logs and events accumulate over all cases, so only entries after these counts belong to this
    // case.
    const auto logs_before = logs().size();
    const auto events_before = events().size();
    desktop::check_for_updates(app());
    auto l = logs();
    auto e = events();
    std::vector<std::string> new_logs(l.begin() + static_cast<long>(logs_before), l.end());
    std::vector<std::string> new_events(e.begin() + static_cast<long>(events_before), e.end());
    // Each check writes exactly two lines: the "Checking" line, then one outcome line.
    ASSERT_EQ(new_logs.size(), 2u);
    EXPECT_EQ(new_logs[0], "INFO app_lib Checking for updates...");
    EXPECT_EQ(new_logs[1], *c.log);
    EXPECT_EQ(new_events, c.event ? std::vector<std::string>{*c.event} : std::vector<std::string>{});
  }
}

// With no updater managed at all, the check takes the same local-build path as the no-endpoints
// cases: a DEBUG line and no event.
TEST_F(UpdateCheck, WithoutAnUpdaterTheLocalBuildEmitsNothing) {
  desktop::check_for_updates(app());
  EXPECT_TRUE(logged("DEBUG app_lib Updater not configured (local build)"));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quorlin::testing
