#include <nlohmann/json.hpp>

#include "tests/windowing/windowing_fixture.h"
#include "windowing/service.h"

using namespace quorlin;
using Op = platform::StoreRegistry::Op;
using windowing_test::WindowingTest;

using windowing_test::some;

TEST_F(WindowingTest, MainWindowPathsRoundTripThroughTheFile) {
  auto a = app();
  EXPECT_EQ(windowing::load_main_window_path(a).value(), std::nullopt);
  ASSERT_TRUE(windowing::save_main_window_path(a, ""));
  EXPECT_EQ(windowing::load_main_window_path(a).value(), some(""));
  ASSERT_TRUE(windowing::save_main_window_path(a, "/tasks/42"));
  ASSERT_TRUE(windowing::save_update_restart_path(a, "/notes/1"));
  auto file = nlohmann::json::parse(test_support::read_file(store_path("main-window.json")));
  EXPECT_EQ(file, (nlohmann::json{{"last_path", "/tasks/42"}, {"update_restart_path", "/notes/1"}}));
}

TEST_F(WindowingTest, TakeUpdateRestartPathAnswersOnceAndSavesOnlyWhenTheKeyWasThere) {
  auto a = app();
  ASSERT_TRUE(windowing::write_update_restart_path(a, "/notes/1"));
  EXPECT_EQ(windowing::take_update_restart_path(a).value(), some("/notes/1"));
  // A save now would fail: the second take must not save at all.
  fail_store("main-window.json", Op::Save, "disk full");
  auto second = windowing::take_update_restart_path(a);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value(), std::nullopt);
  // A value of another type still counts as present: removed, saved, answered as null.
  app().stores().clear_failures();
  (*app().stores().open(store_path("main-window.json")))->set("update_restart_path", 5);
  EXPECT_EQ(windowing::take_update_restart_path(a).value(), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(store_path("main-window.json"))), nlohmann::json::object());
}

TEST_F(WindowingTest, MainWindowStoreFailureTexts) {
  auto a = app();
  ASSERT_TRUE(windowing::write_update_restart_path(a, "/x"));
  fail_store("main-window.json", Op::Save, "disk full");
  EXPECT_EQ(windowing::save_main_window_path(a, "/a").error(), "Failed to save main window store: disk full");
  EXPECT_EQ(windowing::save_update_restart_path(a, "/a").error(), "Failed to save update restart path: disk full");
  EXPECT_EQ(windowing::take_update_restart_path(a).error(), "Failed to clear update restart path: disk full");
  // The key is already gone from the open store.
  app().stores().clear_failures();
  EXPECT_EQ(windowing::take_update_restart_path(a).value(), std::nullopt);

  fail_store("main-window.json", Op::Open, "permission denied");
  const std::string load = "Failed to load main window store: permission denied";
  EXPECT_EQ(windowing::save_main_window_path(a, "/a").error(), load);
  EXPECT_EQ(windowing::write_update_restart_path(a, "/a").error(), load);
  EXPECT_EQ(windowing::take_update_restart_path(a).error(), load);
  EXPECT_EQ(windowing::load_main_window_path(a).value(), std::nullopt);
  EXPECT_EQ(log_count("ERROR Failed to load last path: " + load), 1);
}
