#include <thread>

#include <nlohmann/json.hpp>

#include "tests/windowing/windowing_fixture.h"
#include "windowing/focus_window_store.h"
#include "windowing/focus_windows.h"
#include "windowing/service.h"
#include "windowing/window_events.h"

using namespace quorlin;
using namespace std::chrono_literals;
using Op = platform::StoreRegistry::Op;
using windowing::FocusWindowConfig;
using windowing_test::WindowingTest;

namespace focus_window_test {

class FocusWindowTest : public WindowingTest {
 protected:
  void SetUp() override {
    WindowingTest::SetUp();
    windowing::FOCUS_WINDOW_COUNTER = 0;
    app().on_window_event(windowing::handle_window_event);
  }
  std::shared_ptr<platform::Store> store() { return app().stores().open(store_path("focus-windows.json")).value(); }
  void put(const char* windows_json) { store()->set("windows", nlohmann::json::parse(windows_json)); }
  std::vector<FocusWindowConfig> list() { return windowing::load_focus_windows(app()).value(); }
  nlohmann::json file() { return nlohmann::json::parse(test_support::read_file(store_path("focus-windows.json"))); }
};

FocusWindowConfig rec(std::string id, std::string path, std::optional<std::int32_t> x = {},
                      std::optional<std::int32_t> y = {}, std::optional<std::uint32_t> w = {},
                      std::optional<std::uint32_t> h = {}) {
  return {std::move(id), std::move(path), "T", x, y, w, h};
}

std::string ids(const std::vector<FocusWindowConfig>& list) {
  std::string out;
  for (const auto& c : list) out += (out.empty() ? "" : ",") + c.id + ":" + c.path;
  return out;
}

}  // namespace focus_window_test

using namespace focus_window_test;

TEST_F(FocusWindowTest, OneBadRecordEmptiesTheList) {
  const std::string good = R"({"id":"focus-0","path":"/a","title":"A","x":1,"y":-2,"width":3,"height":4})";
  for (const char* bad : {R"({"id":"focus-1","path":"/b","title":"B","x":1.5})",
                          R"({"id":"focus-1","path":"/b","title":"B","x":1.0})",
                          R"({"id":"focus-1","path":"/b","title":"B","width":-1})",
                          R"({"id":"focus-1","path":"/b","title":"B","width":4294967296})",
                          R"({"id":"focus-1","path":"/b","title":"B","y":"2"})", R"({"id":"focus-1","path":"/b"})",
                          R"(["focus-1","/b","B",null,null,null])", R"(["focus-1","/b","B",null,null,null,null,null])",
                          R"("focus-1")", "null"}) {
    SCOPED_TRACE(bad);
    put(("[" + good + "," + bad + "]").c_str());
    EXPECT_TRUE(list().empty());
  }
  put(R"({"not":"a list"})");
  EXPECT_TRUE(list().empty());

  put(R"([["focus-1","/b","B",null,5,6,null],{"id":"focus-2","path":"/c","title":"C","extra":true}])");
  auto read = list();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].y, 5);
  EXPECT_EQ(read[0].width, 6u);
  EXPECT_FALSE(read[0].x || read[0].height);
  EXPECT_FALSE(read[1].x || read[1].y || read[1].width || read[1].height);
  // The next save writes all seven keys and drops the extra one.
  ASSERT_TRUE(windowing::save_focus_windows(app(), read));
  EXPECT_EQ(file()["windows"][1], nlohmann::json::parse(
                                      R"({"id":"focus-2","path":"/c","title":"C","x":null,"y":null,"width":null,"height":null})"));
}

TEST_F(FocusWindowTest, UpsertMatchesOnPathKeepsOrderAndMergesBounds) {
  ASSERT_TRUE(windowing::save_focus_windows(app(), {rec("focus-0", "/a"), rec("focus-1", "/b", 10, 20, 300, 400),
                                                    rec("focus-2", "/c")}));
  FocusWindowConfig update{"focus-9", "/b", "New", std::nullopt, std::nullopt, 1000u, 800u};
  ASSERT_TRUE(windowing::upsert_focus_window(app(), update));
  ASSERT_TRUE(windowing::upsert_focus_window(app(), rec("focus-3", "/d")));
  auto read = list();
  EXPECT_EQ(ids(read), "focus-0:/a,focus-9:/b,focus-2:/c,focus-3:/d");
  EXPECT_EQ(read[1].title, "New");
  EXPECT_EQ(read[1].x, 10);
  EXPECT_EQ(read[1].y, 20);
  EXPECT_EQ(read[1].width, 1000u);
  EXPECT_EQ(read[1].height, 800u);
}

TEST_F(FocusWindowTest, BoundsTouchTheFirstRecordAndRemovalAlwaysSaves) {
  ASSERT_TRUE(windowing::save_focus_windows(app(), {rec("focus-1", "/a"), rec("focus-2", "/b"), rec("focus-1", "/c")}));
  ASSERT_TRUE(windowing::update_focus_window_bounds(app(), "focus-1", -5, 6, 7, 8));
  auto read = list();
  EXPECT_EQ(read[0].x, -5);
  EXPECT_EQ(read[0].height, 8u);
  EXPECT_FALSE(read[2].x);
  // Without a record of the id nothing is written: a save would fail here.
  fail_store("focus-windows.json", Op::Save, "read-only");
  EXPECT_TRUE(windowing::save_focus_window_bounds(app(), "focus-9", 1, 2, 3, 4));
  // Removal saves even when it removes nothing.
  EXPECT_EQ(windowing::remove_focus_window(app(), "focus-9").error(), "Failed to save focus windows store: read-only");
  EXPECT_EQ(log_count("INFO Removing focus window from store: focus-9"), 1);
  app().stores().clear_failures();
  ASSERT_TRUE(windowing::remove_focus_window(app(), "focus-1"));
  EXPECT_EQ(ids(list()), "focus-2:/b");
  fail_store("focus-windows.json", Op::Open, "denied");
  EXPECT_EQ(windowing::upsert_focus_window(app(), rec("focus-3", "/x")).error(),
            "Failed to load focus windows store: denied");
  EXPECT_EQ(log_count("ERROR Failed to load focus windows: Failed to load focus windows store: denied"), 1);
}

TEST_F(FocusWindowTest, AnUnreadableListIsKeptAsideOnceBeforeItIsReplaced) {
  std::filesystem::create_directories(app().dirs().data);
  const std::string old = R"({"windows":[{"id":"focus-1","path":"/a","title":"A","x":1.5}]})";
  std::ofstream(store_path("focus-windows.json")) << old;
  EXPECT_TRUE(list().empty());
  ASSERT_TRUE(windowing::upsert_focus_window(app(), rec("focus-2", "/b")));
  ASSERT_TRUE(windowing::upsert_focus_window(app(), rec("focus-3", "/c")));
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(app().dirs().data)) {
    if (e.path().filename().string().rfind("focus-windows.json.unreadable-", 0) == 0) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(kept[0])), nlohmann::json::parse(old));
  EXPECT_EQ(ids(list()), "focus-2:/b,focus-3:/c");
}

TEST_F(FocusWindowTest, ConcurrentLoadModifySavesLoseNothing) {
  auto work = [&](const std::string& prefix) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(windowing::upsert_focus_window(app(), rec(prefix + std::to_string(i), "/" + prefix + std::to_string(i))));
  };
  std::thread a(work, "a");
  std::thread b(work, "b");
  // The main thread saves bounds meanwhile (as the window-event handler does).
  for (int i = 0; i < 40; ++i) {
    on_main([&] { return windowing::save_focus_window_bounds(app(), "a0", i, i, 1, 1).ok(); });
  }
  a.join();
  b.join();
  EXPECT_EQ(list().size(), 80u);
}

TEST_F(FocusWindowTest, LabelNumbersAndReservedLabels) {
  const std::pair<const char*, std::optional<std::uint32_t>> numbers[] = {
      {"focus-0", 0u},      {"focus-12", 12u},       {"focus-+12", 12u}, {"focus-012", 12u},
      {"focus-4294967295", 4294967295u}, {"focus-4294967296", std::nullopt}, {"focus-", std::nullopt},
      {"focus-+", std::nullopt}, {"focus--1", std::nullopt}, {"focus-x1", std::nullopt}, {"focus-1 ", std::nullopt},
      {"Focus-1", std::nullopt}};
  for (const auto& [label, n] : numbers) EXPECT_EQ(windowing::focus_label_number(label), n) << label;
  for (const char* label : {"main", "settings", "about", "tray-popover", "nubbo-companion", "main-0", "popup-1",
                            "external-popup-2", "workspace-x"}) {
    EXPECT_TRUE(windowing::is_reserved_window_label(label)) << label;
  }
  for (const char* label : {"focus-1", "mainx", "focus-main", "popup", "Settings"}) {
    EXPECT_FALSE(windowing::is_reserved_window_label(label)) << label;
  }
}

TEST_F(FocusWindowTest, OpenWritesBeforeAndAfterTheBuildAndReusesAnOpenWindow) {
  platform::Monitor m;
  m.size = m.work_size = {3840, 2160};
  m.scale_factor = 2;
  windows().set_monitors(std::vector<platform::Monitor>{m});
  EXPECT_EQ(windowing::open_focus_window(app(), "//x", "X").error(), "Expected an internal app path");
  EXPECT_EQ(windowing::open_focus_window(app(), "notes/1", "Notes").value(), "focus-0");
  auto spec = windows().spec("focus-0");
  EXPECT_EQ(spec->url.value, "/notes/1?popup=true");
  EXPECT_EQ(spec->title, "Notes - Quorlin");
  EXPECT_EQ(spec->inner_size, (platform::LogicalSize{1000, 800}));
  EXPECT_EQ(spec->min_inner_size, (platform::LogicalSize{700, 500}));
  EXPECT_FALSE(spec->maximized || spec->parent || spec->position);
  EXPECT_TRUE(windows().window_menu("focus-0"));
  auto stored = list();
  ASSERT_EQ(stored.size(), 1u);
  auto outer = app().get_window("focus-0")->outer_position().value();
  EXPECT_EQ(stored[0].path, "notes/1");
  EXPECT_EQ(stored[0].title, "Notes");
  EXPECT_EQ(stored[0].x, outer.x);
  EXPECT_EQ(stored[0].y, outer.y);
  EXPECT_EQ(stored[0].width, 2000u);
  EXPECT_EQ(stored[0].height, 1600u);

  // The same path while its window is open: focused and unminimised, nothing written.
  ASSERT_TRUE(on_main([&] { return windows().user_minimize("focus-0"); }));
  fail_store("focus-windows.json", Op::Save, "read-only");
  EXPECT_EQ(windowing::open_focus_window(app(), "notes/1", "Ignored").value(), "focus-0");
  ASSERT_TRUE(platform_->settle());
  EXPECT_FALSE(app().get_window("focus-0")->is_minimized().value());
  // A failed first write: no window, and the number is used up.
  EXPECT_EQ(windowing::open_focus_window(app(), "/other", "O").error(), "Failed to save focus windows store: read-only");
  app().stores().clear_failures();
  // A failed build keeps the first write.
  windows().fail_next("*", "create", "no display");
  EXPECT_EQ(windowing::open_focus_window(app(), "/third", "3").error(), "Failed to create focus window: no display");
  // The record of the refused write stayed in the open store and went out with the next save.
  EXPECT_EQ(ids(list()), "focus-0:notes/1,focus-1:/other,focus-2:/third");
  EXPECT_EQ(list()[2].width, 1000u);
  EXPECT_EQ(windows().labels(), (std::vector<std::string>{"focus-0"}));
}

TEST_F(FocusWindowTest, RestoreNumbersTheCounterAfterTheHighestSavedLabel) {
  put(R"([{"id":"focus-3","path":"/a","title":"A","x":100,"y":50,"width":900,"height":700},
          {"id":"focus-7","path":"/b","title":"B","x":100,"width":500}])");
  windowing::FOCUS_WINDOW_COUNTER = 40;
  EXPECT_EQ(windowing::restore_focus_windows(app()).value(), 2u);
  ASSERT_TRUE(platform_->settle());
  auto a = app().get_window("focus-3");
  EXPECT_EQ(a->outer_position().value(), (platform::PhysicalPosition{100, 50}));
  EXPECT_EQ(a->inner_size().value(), (platform::PhysicalSize{900, 700}));
  EXPECT_EQ(windows().spec("focus-3")->title, "A - Quorlin");
  // x without y: centred and not moved; width without height: 800 high, not resized.
  auto b = windows().spec("focus-7");
  EXPECT_FALSE(b->position);
  EXPECT_TRUE(b->center);
  EXPECT_EQ(b->inner_size, (platform::LogicalSize{500, 800}));
  EXPECT_EQ(windowing::open_focus_window(app(), "/c", "C").value(), "focus-8");
  // Open windows are skipped but still count.
  EXPECT_EQ(windowing::restore_focus_windows(app()).value(), 0u);
  EXPECT_EQ(windowing::FOCUS_WINDOW_COUNTER.load(), 9u);
}

TEST_F(FocusWindowTest, RestoreSkipsReservedLabelsAndInvalidPaths) {
  put(R"([{"id":"focus-+12","path":"/a","title":"A"},{"id":"focus-x1","path":"/b","title":"B"},
          {"id":"settings","path":"/c","title":"C"},{"id":"popup-40","path":"/d","title":"D"},
          {"id":"main-2","path":"/e","title":"E"},{"id":"focus-20","path":"//evil","title":"F"}])");
  EXPECT_EQ(windowing::restore_focus_windows(app()).value(), 2u);
  EXPECT_EQ(windows().labels(), (std::vector<std::string>{"focus-+12", "focus-x1"}));
  EXPECT_EQ(log_count("WARN Skipped a saved focus window with an invalid app path"), 1);
  EXPECT_EQ(log_count("WARN Skipped a saved focus window with a reserved label: settings"), 1);
  EXPECT_EQ(windowing::FOCUS_WINDOW_COUNTER.load(), 21u);
}

TEST_F(FocusWindowTest, OpenNeverTakesTheLabelOfAnOpenWindow) {
  for (const char* p : {"/a", "/b", "/c"}) ASSERT_TRUE(windowing::open_focus_window(app(), p, "t"));
  ASSERT_TRUE(windowing::remove_focus_window(app(), "focus-2"));
  EXPECT_EQ(windowing::restore_focus_windows(app()).value(), 0u);
  EXPECT_EQ(windowing::FOCUS_WINDOW_COUNTER.load(), 2u);
  EXPECT_EQ(windowing::open_focus_window(app(), "/d", "t").value(), "focus-3");
}

TEST_F(FocusWindowTest, MovesWithinTwoSecondsOfARestoreAreNotSaved) {
  put(R"([{"id":"focus-3","path":"/a","title":"A","x":100,"y":50,"width":900,"height":700}])");
  EXPECT_EQ(windowing::restore_focus_windows(app()).value(), 1u);
  ASSERT_TRUE(platform_->settle());
  auto move = [&](std::int32_t x) { ASSERT_TRUE(on_main([&] { return windows().user_move("focus-3", {x, 1}); })); };
  move(5);
  platform_->advance(2s - 1ns);
  move(6);
  EXPECT_EQ(list()[0].x, 100);
  platform_->advance(1ns);
  move(7);
  EXPECT_EQ(list()[0].x, 7);
  EXPECT_EQ(list()[0].width, 900u);
  // A resize saves the current outer position with the new inner size.
  ASSERT_TRUE(on_main([&] { return windows().user_resize("focus-3", {1200, 900}); }));
  EXPECT_EQ(list()[0].x, 7);
  EXPECT_EQ(list()[0].width, 1200u);
  // Closing removes the record and the window closes.
  ASSERT_TRUE(on_main([&] { return windows().user_close("focus-3"); }));
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(app().get_window("focus-3"));
}
