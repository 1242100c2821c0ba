// The desktop requests and output lines of the headless application.
#include <gtest/gtest.h>

#include "tests/shell/headless_process.h"

namespace headless_desktop_test {

using nlohmann::ordered_json;

// Keeps the output lines that carry key, in the order they were printed.
std::vector<ordered_json> with(const std::vector<ordered_json>& lines, const char* key) {
  std::vector<ordered_json> out;
  for (const auto& l : lines) {
    if (l.contains(key)) out.push_back(l);
  }
  return out;
}

// Substring match within log lines only, so a test can check one message without the rest of its
// line.
bool logged(const std::vector<ordered_json>& lines, const std::string& text) {
  for (const auto& l : with(lines, "log")) {
    if (l["log"].get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(HeadlessDesktopTest, TrayMenuAndNotificationsThroughTheProtocol) {
  quorlin::testing::HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // Settles first, so the tray creation line is printed before any click.
  app.send({{"settle", true}});
  // A Down press leaves the popover hidden; the Middle Up release after it shows it.
  app.send({{"tray_click", {{"button", "Left"}, {"state", "Down"}, {"rect", {1000, 1040, 32, 40}}}}});
  EXPECT_EQ(app.call("is_tray_popover_visible")["value"], false);
  app.send({{"tray_click", {{"button", "Middle"}, {"state", "Up"}, {"rect", {1000, 1040, 32, 40}}}}});
  EXPECT_EQ(app.call("is_tray_popover_visible")["value"], true);
  EXPECT_EQ(app.call("set_tray_title", {{"title", " 3 "}})["ok"], true);
  EXPECT_EQ(app.call("notify_with_link", {{"notificationId", "n1"}, {"title", "Due"}, {"body", "<i>soon</i>"}})["ok"],
            true);
  EXPECT_EQ(app.call("open_windows_app_menu", {{"x", 10}, {"y", 20}})["ok"], true);
  app.send({{"menu_item", "clear_data"}, {"window", "main"}});
  // An unknown menu id is answered with an error line, and the run continues.
  app.send({{"menu_item", "nothing_like_it"}});
  app.send({{"tray_click", {{"button", "Left"}, {"state", "Sideways"}, {"rect", {0, 0, 1, 1}}}}});
  EXPECT_EQ(app.call("native_glass_supported")["ok"], true);
  // The exit status is still 0 after two bad requests: protocol errors come back as "error" lines,
  // not as a failed process.
  EXPECT_EQ(app.finish(), 0);
  const auto& lines = app.seen();

  auto tray = with(lines, "tray");
  // Exactly two tray lines: the creation and the title change. Clicks and the bad click print
  // none.
  ASSERT_EQ(tray.size(), 2u);
  EXPECT_EQ(tray[0]["tray"]["action"], "create");
  EXPECT_EQ(tray[0]["tray"]["icon"].dump(), R"({"width":44,"height":44})");
  EXPECT_EQ(tray[0]["tray"]["tooltip"], "Quorlin - Quick Tasks");
  EXPECT_EQ(tray[1]["tray"]["title"], " 3 ");
  // The logged position is derived from the clicked rect {1000, 1040, 32, 40}, so changing that
  // rect changes this expected text.
  EXPECT_TRUE(logged(lines, "[app_lib][INFO] Tray click - positioning popover at (1016, 1084)"));

  auto notes = with(lines, "notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["notification"].dump(), R"({"title":"Due","body":"<i>soon</i>"})");

  auto menus = with(lines, "menu");
  ASSERT_GE(menus.size(), 2u);
  EXPECT_EQ(menus.front()["menu"]["action"], "set_app_menu");
  EXPECT_EQ(menus.back()["menu"]["action"], "popup");
  EXPECT_EQ(menus.back()["menu"]["window"], "main");
  EXPECT_EQ(menus.back()["menu"]["menu"]["items"][0]["text"], "File");

  bool cleared = false;
  // The clear_data item chosen on main emits clear-app-data with a null payload. The loop looks
  // through every event line, since others may be printed too.
  for (const auto& e : with(lines, "event")) cleared |= e["event"] == "clear-app-data" && e["payload"].is_null();
  EXPECT_TRUE(cleared);
  auto chosen = with(lines, "menu_item_chosen");
  ASSERT_EQ(chosen.size(), 1u);
  auto errors = with(lines, "error");
  // Errors arrive in request order: first the unknown menu item, then the bad click state.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["error"], "the menu of `main` has no item `nothing_like_it`");
  EXPECT_EQ(errors[1]["error"], "`state` must be \"Up\" or \"Down\"");
}

}  // namespace headless_desktop_test
