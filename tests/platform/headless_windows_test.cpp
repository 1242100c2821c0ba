/*
 * Tests of HeadlessPlatform's window backend. Each test builds a platform from options(), sets
 * monitors or injected failures through windows(), and builds windows through app() from spec().
 * Work meant for the main thread goes through on_main, whose result wraps the action's own result.
 * Tests call settle() before they read ops() or delivered(), so that queued operations and events
 * have been recorded.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "platform/headless/headless_platform.h"

using namespace quorlin::platform;
using namespace std::chrono_literals;

namespace {

// These options are shared by every test: a fixed app identity and AppDirs placed under a fixed
// root.
HeadlessPlatform::Options options() {
  HeadlessPlatform::Options o;
  o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
  o.app.dirs = AppDirs::under_root("/nonexistent-test-root");
  return o;
}

// The inner size of 400x300 logical with a 200x100 minimum is where the geometry test's numbers
// come from.
WindowSpec spec(std::string label) {
  WindowSpec s;
  s.label = std::move(label);
  s.url = WebviewUrl::app("/");
  s.title = "T";
  s.inner_size = LogicalSize{400, 300};
  s.min_inner_size = LogicalSize{200, 100};
  return s;
}

}  // namespace

TEST(HeadlessWindowsTest, GeometryFollowsScaleFrameAndMinimumSize) {
  HeadlessPlatform p(options());
  Monitor hi;
  hi.name = "HI";
  hi.size = hi.work_size = {3840, 2160};
  hi.scale_factor = 1.5;
  p.windows().set_monitors(std::vector<Monitor>{hi});
  // With one monitor at scale 1.5, a 400x300 logical window becomes 600x450 physical.
  auto w = p.app().build_window(spec("main"));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->scale_factor().value(), 1.5);
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{600, 450}));
  // Decorated: the outer rectangle adds the frame.
  auto outer = w->outer_size().value();
  EXPECT_GT(outer.height, 450u);
  EXPECT_GT(outer.width, 600u);
  auto inner_pos = w->inner_position().value();
  auto outer_pos = w->outer_position().value();
  // The frame's top edge puts the inner rectangle below the outer one, and the outer x is centred
  // in the 3840-wide work area.
  EXPECT_GT(inner_pos.y, outer_pos.y);
  // Centred in the work area.
  EXPECT_EQ(outer_pos.x, (3840 - static_cast<int>(outer.width)) / 2);
  // A size below the minimum is clamped; logical positions are scaled.
  ASSERT_TRUE(p.on_main([&] { return w->set_size(LogicalSize{10, 10}); }).value());
  // The 10x10 request is clamped to the 200x100 minimum, which is 300x150 at scale 1.5.
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{300, 150}));
  ASSERT_TRUE(p.on_main([&] { return w->set_position(LogicalPosition{100, 20}); }).value());
  // The logical position (100, 20) times 1.5 gives the physical (150, 30).
  EXPECT_EQ(w->outer_position().value(), (PhysicalPosition{150, 30}));
}

TEST(HeadlessWindowsTest, OperationsFromOtherThreadsAreQueuedInOrderAndReportOnlyHandOver) {
  HeadlessPlatform p(options());
  auto w = p.app().build_window(spec("focus-1"));
  ASSERT_TRUE(w);
  p.windows().inject_failure("focus-1", "show", "show refused");
  // From a worker thread the failing show is merely queued: success.
  EXPECT_TRUE(w->show());
  EXPECT_TRUE(w->hide());
  EXPECT_TRUE(w->set_size(PhysicalSize{500, 400}));
  // The failed show is still queued before hide and set_size, so the last two recorded operations
  // are those two.
  ASSERT_TRUE(p.settle());
  auto ops = p.windows().ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 2].op, "hide");
  EXPECT_EQ(ops.back().op, "set_size");
  // On the main thread the same failure is reported.
  auto r = p.on_main([&] { return w->show(); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error(), "show refused");
  // A window that is gone cannot take operations from other threads.
  ASSERT_TRUE(p.on_main([&] { return p.windows().destroy("focus-1"); }).value());
  // After destroy, calls from this thread fail at once and the label no longer resolves.
  EXPECT_FALSE(w->show());
  EXPECT_FALSE(p.app().get_window("focus-1").has_value());
}

TEST(HeadlessWindowsTest, DuplicateLabelsAreRefusedAndQueriesCanFail) {
  HeadlessPlatform p(options());
  ASSERT_TRUE(p.app().build_window(spec("settings")));
  auto again = p.app().build_window(spec("settings"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already exists"), std::string::npos);
  p.windows().inject_failure("settings", "outer_position", "no position");
  auto w = p.app().get_window("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->outer_position().error(), "no position");
  // With no monitor list, monitors() fails; with an empty list, primary_monitor() succeeds but
  // holds no monitor.
  p.windows().set_monitors(std::nullopt);
  EXPECT_FALSE(p.app().monitors());
  p.windows().set_monitors(std::vector<Monitor>{});
  EXPECT_FALSE(p.app().primary_monitor().value().has_value());
}

TEST(HeadlessWindowsTest, CloseRequestsCanBePreventedAndTheLastCloseExits) {
  int exit_code = -1;
  auto o = options();
  o.observer.on_exit = [&](int code, bool) { exit_code = code; };
  HeadlessPlatform p(std::move(o));
  // The handler prevents the companion's close and hides it, so it stays built but invisible.
  p.app().on_window_event([](const Window& w, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested && w.label() == "nubbo-companion") {
      e.close->prevent();
      (void)w.hide();
    }
  });
  ASSERT_TRUE(p.app().build_window(spec("nubbo-companion")));
  ASSERT_TRUE(p.app().build_window(spec("main")));
  ASSERT_TRUE(p.on_main([&] { return p.windows().user_close("nubbo-companion"); }).value());
  EXPECT_TRUE(p.app().get_window("nubbo-companion").has_value());
  EXPECT_FALSE(p.app().get_window("nubbo-companion")->is_visible().value());
  ASSERT_TRUE(p.on_main([&] { return p.windows().user_close("main"); }).value());
  EXPECT_EQ(exit_code, -1);  // the hidden companion still counts as open
  // Destroying the companion, the last window, reports exit code 0 to the observer.
  ASSERT_TRUE(p.on_main([&] { return p.windows().destroy("nubbo-companion"); }).value());
  EXPECT_EQ(exit_code, 0);
}

TEST(HeadlessWindowsTest, EventsReachListenersAndPagesWithTheirTargets) {
  HeadlessPlatform p(options());
  ASSERT_TRUE(p.app().build_window(spec("main")));
  ASSERT_TRUE(p.app().build_window(spec("nubbo-companion")));
  std::vector<std::string> heard;
  // The listener on app() hears the payload as a JSON string.
  p.app().listen("org-slug-changed", [&](const OrderedJson& j) { heard.push_back(j.get<std::string>()); });
  ASSERT_TRUE(p.app().emit("org-slug-changed", "acme"));
  ASSERT_TRUE(p.app().emit_to("nubbo-companion", "desktop:presentation-visibility", false));
  ASSERT_TRUE(p.settle());
  EXPECT_EQ(heard, std::vector<std::string>{"acme"});
  auto delivered = p.windows().delivered();
  // emit reaches both windows' pages and emit_to only the companion, three deliveries in all; the
  // targeted one comes last, with false serialized as "false".
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].label, "nubbo-companion");
  EXPECT_EQ(delivered[2].event, "desktop:presentation-visibility");
  EXPECT_EQ(delivered[2].payload, "false");
}

// What the backend keeps of delivered events is the recent part, bounded in
// number and in bytes: however many pass, and however large, the newest are
// there in order and the oldest have gone. A long run of the headless
// program holds no copy of every event it delivered.
TEST(HeadlessWindowsTest, DeliveredEventsAreKeptAsARecentWindow) {
  HeadlessPlatform p(options());
  ASSERT_TRUE(p.app().build_window(spec("main")));
  auto& windows = p.windows();
  auto deliver = [&](int count, const std::string& filler) {
    ASSERT_TRUE(p.on_main([&] {
      // deliver_event is called on the main thread through on_main, each time with a payload of
      // its index plus the filler.
      for (int i = 0; i < count; ++i) (void)windows.deliver_event("main", "tick", std::to_string(i) + filler);
      return true;
    }));
  };
  deliver(5000, "");
  auto delivered = windows.delivered();
  // Of 5000 events 4096 are kept: the first kept is 5000 - 4096 = 904 and the last is 4999.
  ASSERT_EQ(delivered.size(), 4096u);
  EXPECT_EQ(delivered.front().payload, "904");
  EXPECT_EQ(delivered.back().payload, "4999");

  deliver(64, std::string(1024 * 1024, 'x'));  // 64 MiB of events
  delivered = windows.delivered();
  std::size_t kept = 0;
  for (const auto& d : delivered) kept += d.payload.size();
  // 64 payloads of 1 MiB are more than the 16 MiB bound, so only the newest few remain, and the
  // last two are still in order.
  EXPECT_LE(kept, 16u * 1024 * 1024);
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_EQ(delivered.back().payload.substr(0, 3), "63x");
  EXPECT_EQ(delivered[delivered.size() - 2].payload.substr(0, 3), "62x");
}

TEST(HeadlessWindowsTest, FocusMovesBetweenWindowsWithEvents) {
  HeadlessPlatform p(options());
  std::vector<std::string> seen;
  p.app().on_window_event([&](const Window& w, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::Focused) seen.push_back("+" + w.label());
    if (e.kind == WindowEvent::Kind::Unfocused) seen.push_back("-" + w.label());
  });
  ASSERT_TRUE(p.app().build_window(spec("main")));
  ASSERT_TRUE(p.app().build_window(spec("settings")));  // built focused
  EXPECT_TRUE(p.app().get_window("settings")->is_focused().value());
  ASSERT_TRUE(p.on_main([&] { return p.windows().user_focus("main"); }).value());
  // Moving focus reports the loss on the old window before the gain on the new one.
  EXPECT_EQ(seen, (std::vector<std::string>{"-settings", "+main"}));
  EXPECT_FALSE(p.app().get_window("settings")->is_focused().value());
}

// A window's page goes when its document changes: a navigation or a reload
// asked by the application, or one the page makes itself that the
// navigation filter lets through. One the filter cancels changes nothing.
TEST(HeadlessWindowsTest, ADocumentChangeReportsThatThePageWent) {
  HeadlessPlatform p(options());
  std::vector<std::string> gone;
  p.app().on_window_event([&](const Window& w, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::PageGone) gone.push_back(w.label());
  });
  WindowSpec s = spec("main");
  // Only URLs under the allowed prefix pass the filter, so the refused navigation below is
  // cancelled.
  s.navigation_filter = [](const std::string& url) { return url.starts_with("https://allowed.example/"); };
  ASSERT_TRUE(p.app().build_window(s));
  ASSERT_TRUE(p.app().build_window(spec("other")));
  struct Case {
    const char* what;
    std::function<quorlin::Status()> act;
    std::size_t reports;  // PageGone reports of "main"
  };
  const std::vector<Case> cases = {
      {"navigate", [&] { return p.app().get_window("main")->navigate(WebviewUrl::app("/next")); }, 1},
      {"reload", [&] { return p.app().get_window("main")->reload(); }, 1},
      {"page navigates", [&] { return p.windows().page_navigate("main", "https://allowed.example/a"); }, 1},
      {"page navigation cancelled", [&] {
         (void)p.windows().page_navigate("main", "https://refused.example/");
         // The cancelled navigation's own Status is ignored; the case checks only that nothing is
         // reported.
         return quorlin::Status{};
       }, 0},
      {"page reloads itself", [&] { return p.windows().page_reload("main"); }, 1},
      // The web process ended, then the page loaded again replaced it.
      {"web process crashes", [&] { return p.windows().page_crash("main"); }, 2},
      // The page has no reload hook: the reload script reloads it.
      {"reload script", [&] { return p.app().get_window("main")->reload_page("location.reload()"); }, 1},
  };
  for (const auto& c : cases) {
    gone.clear();
    ASSERT_TRUE(p.on_main([&] { return c.act(); }).value()) << c.what;
    EXPECT_EQ(gone, std::vector<std::string>(c.reports, "main")) << c.what;
  }
  EXPECT_EQ(p.windows().scripts().size(), 1u) << "the reload script is recorded as an evaluation";
  // For the open "main", a crash (two reports) plus a reload (one) gives three; an unknown label
  // fails both calls and reports nothing.
  for (const char* label : {"main", "elsewhere"}) {
    gone.clear();
    const bool open = std::string(label) == "main";
    EXPECT_EQ(p.on_main([&] { return p.windows().page_crash(label); }).value().ok(), open) << label;
    EXPECT_EQ(p.on_main([&] { return p.windows().page_reload(label); }).value().ok(), open) << label;
    EXPECT_EQ(gone.size(), open ? 3u : 0u) << label;
  }
}
