// Window management end to end: the headless application as a separate
// process on one data root, driven over its line protocol.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace {

using nlohmann::ordered_json;

// One run of the headless binary: each stdout line parsed as JSON, and the exit status, which
// stays -1 until system returns.
struct AppRun {
  std::vector<ordered_json> lines;
  int status = -1;

  // Finds the first line with this id that also has an "ok" key, so other lines carrying the id
  // are skipped. When there is no match it returns a shared static null value, so the reference
  // never dangles.
  const ordered_json& answer(int id) const {
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id && l.contains("ok")) return l;
    }
    static const ordered_json none;
    return none;
  }
  // The last line that has `key`.
  ordered_json last(const char* key) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->contains(key)) return *it;
    }
    // A null JSON value when no line has `key`.
    return nullptr;
  }
  int count_event(const std::string& name) const {
    int n = 0;
    // The bool adds 0 or 1, so only lines whose "event" equals `name` are counted.
    for (const auto& l : lines) n += l.contains("event") && l["event"] == name;
    return n;
  }
};

// Writes the input lines to in.jsonl and runs the binary through the shell with stdin and stdout
// redirected to files. The data root is root/app, so two runs on one root share saved state. Every
// output line must be JSON, because parse throws otherwise.
AppRun run_app(const std::filesystem::path& root, const std::vector<std::string>& input) {
  const auto in = root / "in.jsonl";
  const auto out = root / "out.jsonl";
  {
    std::ofstream f(in);
    for (const auto& line : input) f << line << "\n";
  }
  const std::string cmd = std::string(QUORLIN_HEADLESS_BIN) + " --data-root " + (root / "app").string() + " < " +
                          in.string() + " > " + out.string();
  AppRun run;
  // The raw status from std::system; the tests require 0.
  run.status = std::system(cmd.c_str());
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) run.lines.push_back(ordered_json::parse(line));
  return run;
}

// Looks up a window by label in a "windows" snapshot line; nullptr when absent.
const ordered_json* window(const ordered_json& windows_line, const std::string& label) {
  for (const auto& w : windows_line["windows"]) {
    if (w["label"] == label) return &w;
  }
  return nullptr;
}

}  // namespace

TEST(WindowingHeadlessTest, FocusWindowsSurviveARestartAtTheirSavedBounds) {
  quorlin::test_support::TempDir tmp("quorlin-windowing-e2e");
  AppRun first = run_app(tmp.path(), {
      R"({"id":1,"invoke":"open_focus_window","args":{"path":"/notes/1","title":"Notes"}})",
      R"({"settle":true})",
      R"({"window_event":{"window":"focus-0","event":"moved","position":[300,200]}})",
      R"({"window_event":{"window":"focus-0","event":"resized","size":[1200,900]}})",
      R"({"id":2,"invoke":"open_focus_window","args":{"path":"tasks/2","title":"Task"}})",
      R"({"settle":true})",
      R"({"id":3,"invoke":"get_focus_windows"})",
  });
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.answer(1)["value"], "focus-0");
  EXPECT_EQ(first.answer(2)["value"], "focus-1");
  // The saved record of focus-0 carries the position from "moved" and the size from "resized", not
  // its opening bounds.
  EXPECT_EQ(first.answer(3)["value"][0].dump(),
            R"({"id":"focus-0","path":"/notes/1","title":"Notes","x":300,"y":200,"width":1200,"height":900})");
  // The last window_event line reports that the resize was not prevented.
  EXPECT_EQ(first.last("window_event").dump(), R"({"window_event":"resized","prevented":false})");

  // Second process on the same root: restore reports 2 windows, and focus-0 must come back at
  // 300,200 with size 1200x900.
  AppRun second = run_app(tmp.path(), {
      R"({"id":1,"invoke":"restore_focus_windows"})",
      R"({"settle":true})",
      R"({"windows":true})",
      R"({"id":2,"invoke":"open_focus_window","args":{"path":"/other","title":"O"}})",
      R"({"window_event":{"window":"focus-1","event":"close_requested"}})",
      R"({"settle":true})",
      R"({"id":3,"invoke":"get_focus_windows"})",
  });
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.answer(1)["value"], 2);
  const auto windows = second.last("windows");
  const auto* notes = window(windows, "focus-0");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ((*notes)["outerPosition"].dump(), "[300,200]");
  EXPECT_EQ((*notes)["innerSize"].dump(), "[1200,900]");
  EXPECT_EQ((*notes)["title"], "Notes - Quorlin");
  // Built from the saved path with "?popup=true" on the https localhost origin. The title gains "
  // - Quorlin".
  EXPECT_EQ((*notes)["url"], "https://quorlin-app.localhost/notes/1?popup=true");
  EXPECT_EQ((*notes)["menu"], "own");
  EXPECT_NE(window(windows, "focus-1"), nullptr);
  // The next new window is focus-2, so numbering continues past the restored labels.
  EXPECT_EQ(second.answer(2)["value"], "focus-2");
  // Closing focus-1 removed its record.
  std::vector<std::string> ids;
  for (const auto& r : second.answer(3)["value"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"focus-0", "focus-2"}));
}

TEST(WindowingHeadlessTest, WindowsFailuresMonitorsAndTheCompanion) {
  quorlin::test_support::TempDir tmp("quorlin-windowing-e2e");
  // The build fault set for "*" fails only the first internal window: the identical second request
  // succeeds. The successful popup is labelled popup-1, so the failed attempt used up the first
  // number.
  AppRun r = run_app(tmp.path(), {
      R"({"fail":{"window":"*","op":"build","error":"no display"}})",
      R"({"id":1,"invoke":"open_internal_window","args":{"path":"/help","title":"Help Center"}})",
      R"({"settle":true})",
      R"({"id":2,"invoke":"open_internal_window","args":{"path":"/help","title":"Help Center"}})",
      R"({"settle":true})",
      R"({"fail":{"window":"settings","op":"teleport","error":"x"}})",
      R"({"monitors":[{"position":[0,0],"size":[2560,1440],"scaleFactor":1}]})",
      R"({"id":3,"invoke":"show_nubbo_companion"})",
      R"({"id":4,"invoke":"open_settings_window"})",
      R"({"fail":{"window":"settings","op":"show","error":"lost"}})",
      R"({"id":5,"invoke":"open_settings_window"})",
      R"({"settle":true})",
      R"({"windows":true})",
      R"({"window_event":{"window":"nubbo-companion","event":"close_requested"}})",
      R"({"id":6,"invoke":"get_nubbo_companion_settings"})",
      R"({"id":7,"invoke":"sync_organization_slug","args":{"slug":"acme"}})",
      R"({"monitors":null})",
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.answer(1)["error"], "Failed to create internal popup window: no display");
  EXPECT_EQ(r.answer(2)["ok"], true);
  EXPECT_EQ(r.answer(3)["ok"], true);
  EXPECT_EQ(r.answer(4)["ok"], true);
  EXPECT_EQ(r.answer(5)["error"], "Failed to show Settings: lost");
  const auto windows = r.last("windows");
  const auto* popup = window(windows, "popup-1");
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ((*popup)["title"], "Help Center");
  EXPECT_EQ((*popup)["parent"], nullptr);
  const auto* companion = window(windows, "nubbo-companion");
  ASSERT_NE(companion, nullptr);
  EXPECT_EQ((*companion)["decorations"], false);
  EXPECT_EQ((*companion)["alwaysOnTop"], true);
  EXPECT_EQ((*companion)["skipTaskbar"], true);
  EXPECT_EQ((*companion)["resizable"], false);
  EXPECT_EQ((*companion)["innerSize"].dump(), "[106,100]");
  // The default place near the primary monitor's bottom-right corner.
  EXPECT_EQ((*companion)["outerPosition"].dump(), "[2430,1276]");
  const auto* settings = window(windows, "settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ((*settings)["minInnerSize"].dump(), "[760,600]");
  EXPECT_EQ((*settings)["menu"], "own");
  // Closing the companion is prevented. Its settings then read disabled with no saved position,
  // and exactly one "nubbo-companion-disabled" event is emitted.
  EXPECT_EQ(r.last("window_event").dump(), R"({"window_event":"close_requested","prevented":true})");
  EXPECT_EQ(r.answer(6)["value"].dump(), R"({"enabled":false,"x":null,"y":null})");
  EXPECT_EQ(r.count_event("nubbo-companion-disabled"), 1);
  EXPECT_EQ(r.count_event("org-slug-changed"), 1);
  // Sending null clears the monitor list, which the app reports as 0.
  EXPECT_EQ(r.last("monitors").dump(), R"({"monitors":0})");
  int errors = 0;
  // Errors not tied to a request id are counted.
  for (const auto& l : r.lines) errors += l.contains("error") && !l.contains("id");
  EXPECT_EQ(errors, 1);  // the unknown operation
}

// A store write that would make its file larger than a store reads is
// refused when it is made; the file keeps its other members, and the next
// start reads them all.
TEST(WindowingHeadlessTest, OversizedStoreWritesAreRefusedAndNothingIsLostAtTheNextStart) {
  quorlin::test_support::TempDir tmp("quorlin-windowing-e2e");
  // 16777226 bytes is 10 over the 16777216 limit, so the file would exceed it even before JSON
  // framing is added.
  const std::string huge(16777226, 'p');
  AppRun first = run_app(tmp.path(), {
      R"({"id":1,"invoke":"save_main_window_path","args":{"path":"/tasks/1"}})",
      R"({"id":2,"invoke":"save_update_restart_path","args":{"path":"/notes/1"}})",
      R"({"id":3,"invoke":"sync_organization_slug","args":{"slug":"acme"}})",
      ordered_json{{"id", 4}, {"invoke", "save_main_window_path"}, {"args", {{"path", huge}}}}.dump(),
      ordered_json{{"id", 5}, {"invoke", "sync_organization_slug"}, {"args", {{"slug", huge}}}}.dump(),
      R"({"id":6,"invoke":"get_main_window_path"})",
  });
  ASSERT_EQ(first.status, 0);
  // The failing answer is printed alongside any failed expectation.
  for (int id : {1, 2, 3}) EXPECT_EQ(first.answer(id)["ok"], true) << first.answer(id).dump();
  EXPECT_EQ(first.answer(4)["error"], "Failed to save main window store: the file would be larger than 16777216 bytes");
  EXPECT_EQ(first.answer(5)["error"], "Failed to save org state store: the file would be larger than 16777216 bytes");
  // The refused write left the earlier path in place.
  EXPECT_EQ(first.answer(6)["value"], "/tasks/1");
  // Only the first slug sync emits an event; the refused one does not.
  EXPECT_EQ(first.count_event("org-slug-changed"), 1);

  AppRun second = run_app(tmp.path(), {
      R"({"id":1,"invoke":"get_main_window_path"})",
      R"({"id":2,"invoke":"take_update_restart_path"})",
      R"({"id":3,"invoke":"get_synced_organization_slug"})",
  });
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.answer(1)["value"], "/tasks/1");
  EXPECT_EQ(second.answer(2)["value"], "/notes/1");
  EXPECT_EQ(second.answer(3)["value"], "acme");
  // The second start moved no file aside: no data-folder name contains ".corrupt-".
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "app" / "data")) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
}
