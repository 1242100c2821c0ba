// End-to-end: the headless application as a separate process, driven over
// its line protocol.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// Collects every output line of one run, parsed, with the status that std::system returned.
struct AppRun {
  std::vector<ordered_json> lines;
  int status = -1;

  // Takes the first line with this id that also has "ok", so other lines carrying the id are
  // skipped; null when none matches.
  const ordered_json* answer(int id) const {
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id && l.contains("ok")) return &l;
    }
    return nullptr;
  }
  // Returns the lines holding `key`, such as "event", "log", "fetch" or "error".
  std::vector<ordered_json> with(const char* key) const {
    std::vector<ordered_json> out;
    for (const auto& l : lines) {
      if (l.contains(key)) out.push_back(l);
    }
    return out;
  }
};

// `env` ("NAME=VALUE ...") is set for the program alone.
AppRun run_app(const std::string& input, const std::string& env = "") {
  // The pid and a counter keep each run's folder distinct, within this process and across test
  // processes running at once.
  static int n = 0;
  auto dir = std::filesystem::temp_directory_path() / ("quorlin-headless-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, so the input is flushed before the program reads it.
    std::ofstream(dir / "in.jsonl") << input;
  }
  // `env` must end with a space, so the shell sets the variables for this command alone. Input and
  // output go through files.
  std::string cmd = env + std::string(QUORLIN_HEADLESS_BIN) + " --data-root " + (dir / "root").string() + " < " +
                    (dir / "in.jsonl").string() + " > " + (dir / "out.jsonl").string();
  AppRun run;
  run.status = std::system(cmd.c_str());
  std::ifstream out(dir / "out.jsonl");
  std::string line;
  while (std::getline(out, line)) run.lines.push_back(ordered_json::parse(line));
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace

TEST(HeadlessAppTest, CommandsAdmissionAndProtocolErrors) {
  // Ids 2 to 7 each take a different refusal path: a window that may not invoke, a wrongly cased
  // name, a foreign URL, an ungranted facility, and a count one past the largest i32. Id 5 shows
  // the popover window may read the recording state.
  AppRun r = run_app(R"({"id":1,"invoke":"native_glass_supported","window":"main"}
{"id":2,"invoke":"native_glass_supported","window":"external-popup-1"}
{"id":3,"invoke":"Native_glass_supported","window":"main"}
{"id":4,"invoke":"native_glass_supported","window":"main","url":"https://evil.example/"}
{"id":5,"invoke":"recording_get_state","window":"tray-popover"}
{"id":6,"invoke":"plugin:store|get","window":"main"}
{"id":7,"invoke":"set_badge_count","window":"main","args":{"count":2147483648}}
{"id":"s","invoke":"recording_get_state","window":"main","bytes":"AAEC"}
this is not json
{"nothing":1}
)");
  // The two bad lines do not stop the program; it still exits with 0.
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.answer(1));
  EXPECT_EQ((*r.answer(1))["value"], false);
  EXPECT_EQ((*r.answer(2))["error"], "This window cannot invoke native commands");
  EXPECT_EQ((*r.answer(3))["error"], "Command Native_glass_supported not found");
  EXPECT_EQ((*r.answer(4))["error"], "Command native_glass_supported not allowed by ACL");
  // ordered_json keeps member order, so the dump must match this text exactly.
  EXPECT_EQ((*r.answer(5))["value"].dump(),
            R"({"state":"idle","recordingId":null,"startedAt":null,"durationMs":0,"moduleType":null,"moduleId":null,"eventId":null})");
  EXPECT_EQ((*r.answer(6))["error"], "Command plugin:store|get not allowed by ACL");
  EXPECT_EQ((*r.answer(7))["error"],
            "invalid args `count` for command `set_badge_count`: invalid value: integer `2147483648`, expected i32");
  // A command without named arguments runs normally with a bytes body.
  bool bytes_ok = false;
  // The id "s" is a string, which answer(int) cannot match, so the lines are scanned directly.
  for (const auto& l : r.lines) bytes_ok |= l.contains("id") && l["id"] == "s" && l["ok"] == true;
  EXPECT_TRUE(bytes_ok);
  int protocol_errors = 0;
  // A line with "error" but no "id" is a protocol error, not a call's answer.
  for (const auto& l : r.with("error")) protocol_errors += !l.contains("id");
  EXPECT_EQ(protocol_errors, 2);  // the two bad lines
}

TEST(HeadlessAppTest, StartUpTimelineLogsAndAssets) {
  // The clock moves 1999 ms, a call is made, and then it moves 1 ms more, before the pages are
  // fetched and the clock runs on.
  AppRun r = run_app(R"({"advance_ms":1999}
{"id":1,"invoke":"is_tray_popover_visible"}
{"advance_ms":1}
{"fetch":"https://quorlin-app.localhost/"}
{"fetch":"https://quorlin-app.localhost/tray-tasks"}
{"advance_ms":28000}
)");
  EXPECT_EQ(r.status, 0);
  auto events = r.with("event");
  int shown = 0;
  for (const auto& e : events) {
    if (e["event"] == "desktop:presentation-visibility" && e["target"] == "main" && e["payload"] == true) ++shown;
  }
  // The main window's presentation is reported visible exactly once.
  EXPECT_EQ(shown, 1);
  int checks = 0;
  bool tray_error = false;
  for (const auto& l : r.with("log")) {
    std::string line = l["log"];
    // The update check must be logged twice over the whole run.
    checks += line.find("[app_lib][INFO] Checking for updates...") != std::string::npos;
    tray_error |= line.find("[app_lib][ERROR] Failed to setup tray icon: ") != std::string::npos;
    // Every log line starts with a bracketed tag.
    EXPECT_EQ(line.front(), '[');
  }
  EXPECT_EQ(checks, 2);
  EXPECT_FALSE(tray_error);
  auto fetches = r.with("fetch");
  ASSERT_EQ(fetches.size(), 2u);
  for (const auto& f : fetches) {
    EXPECT_EQ(f["status"], 200);
    // An rfind at position 0 checks that the content type starts with "text/html".
    EXPECT_EQ(f["headers"]["Content-Type"].get<std::string>().rfind("text/html", 0), 0u);
    EXPECT_NE(f["headers"]["Content-Security-Policy"].get<std::string>().find("script-src 'self'"), std::string::npos);
    // A SHA-256 digest written as hex is 64 characters.
    EXPECT_EQ(f["sha256"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(fetches[0]["sha256"], fetches[1]["sha256"]);  // the route falls back to the start page
}

// A $TMPDIR that names no folder (left by whoever started the program) does
// not stop it: the temporary folder is then /tmp.
TEST(HeadlessAppTest, AStaleTemporaryFolderIsNoReasonNotToStart) {
  // TMPDIR names a folder that does not exist.
  AppRun r = run_app(R"({"id":1,"invoke":"plugin:path|resolve_directory","window":"main","args":{"directory":"Temp"}}
)",
                     "TMPDIR=/nonexistent-quorlin-tmp ");
  ASSERT_NE(r.answer(1), nullptr);
  EXPECT_EQ((*r.answer(1))["value"], "/tmp") << r.answer(1)->dump();
  EXPECT_EQ(r.status, 0);
}
