// However a page goes (it reloads itself, navigates, its web process ends and
// the view loads it again, its window closes) and however many times in a
// row, its writes are kept and every call it made is answered. Through the
// headless application and its `page` requests. Also: a write's data given
// twice is refused rather than one of them taken.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/file_contents.h"
#include "support/noise.h"
#include "update_service.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
using quorlin::testing::UpdateService;
using quorlin::test_support::noise;
using quorlin::test_support::read_all;

constexpr std::size_t kMiB = 1024 * 1024;

// A write as the page's scripts send it: the arguments, the data beside them.
json write_request(int id, const std::string& command, json args, const std::string& data) {
  return {{"id", id},
          {"invoke", command},
          {"window", "main"},
          {"args", std::move(args)},
          {"bytes", quorlin::encoding::base64_encode(data)}};
}

bool is_answer(const ordered_json& l) { return l.contains("id") && l["id"].is_number() && l.contains("ok"); }

// The answers of the calls `ids`, among the lines read already, then read
// until every one has come.
std::map<int, ordered_json> answers_of(HeadlessProcess& app, const std::vector<int>& ids) {
  std::map<int, ordered_json> out;
  auto take = [&](const ordered_json& l) {
    if (is_answer(l) && std::find(ids.begin(), ids.end(), l["id"].get<int>()) != ids.end()) out[l["id"].get<int>()] = l;
  };
  for (const auto& l : app.seen()) take(l);
  while (out.size() < ids.size()) {
    auto line = app.read_until(is_answer);
    if (line.is_null()) break;
    take(line);
  }
  return out;
}

// Makes the main window's page go once, as `how` names it.
void go(HeadlessProcess& app, const std::string& how) {
  if (how == "close") {
    app.send({{"window_event", {{"window", "main"}, {"event", "close_requested"}}}});
    EXPECT_EQ(app.wait_for("window_event")["prevented"], false);
    return;
  }
  json page = {{"window", "main"}, {"action", how}};
  if (how == "navigate") page["url"] = "/help";
  app.send({{"page", page}});
  auto answer = app.wait_for("page");
  EXPECT_EQ(answer, (ordered_json{{"page", how}, {"window", "main"}})) << answer.dump();
}

// The page requests answer what the page did, and refuse what names no
// window, no action or no URL, doing nothing.
TEST(PageGoings, PageRequestsAnswerOrSayWhyNot) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Case {
    json page;
    ordered_json answer;
  };
  const std::vector<Case> cases = {
      {{{"window", "main"}, {"action", "reload"}}, {{"page", "reload"}, {"window", "main"}}},
      {{{"window", "main"}, {"action", "crash"}}, {{"page", "crash"}, {"window", "main"}}},
      {{{"window", "main"}, {"action", "navigate"}, {"url", "/help?a=1"}}, {{"page", "navigate"}, {"window", "main"}}},
      {{{"window", "main"}, {"action", "navigate"}, {"url", "http://[::1"}},
       {{"error", "`url` is not a URL: invalid IPv6 address"}}},
      {{{"window", "main"}, {"action", "navigate"}}, {{"error", "`navigate` needs \"url\": URL"}}},
      {{{"window", "main"}, {"action", "navigate"}, {"url", 5}}, {{"error", "`navigate` needs \"url\": URL"}}},
      {{{"window", "elsewhere"}, {"action", "reload"}}, {{"error", "window not found"}}},
      {{{"window", "elsewhere"}, {"action", "navigate"}, {"url", "/"}}, {{"error", "window not found"}}},
      {{{"window", "main"}, {"action", "explode"}}, {{"error", "`action` must be one of reload, navigate, crash"}}},
      {{{"window", "main"}}, {{"error", "`page` must be {\"window\": LABEL, \"action\": \"reload\"|\"navigate\"|\"crash\", ...}"}}},
      {json("main"), {{"error", "`page` must be {\"window\": LABEL, \"action\": \"reload\"|\"navigate\"|\"crash\", ...}"}}},
  };
  for (const auto& c : cases) {
    app.send({{"page", c.page}});
    auto line = app.read_until([](const ordered_json& l) { return l.contains("page") || l.contains("error"); });
    EXPECT_EQ(line, c.answer) << c.page.dump();
  }
  // The navigation was resolved against the page shown and is what the
  // window shows now; the refused one changed nothing.
  app.send({{"windows", true}});
  auto windows = app.wait_for("windows");
  EXPECT_EQ(windows["windows"][0]["url"], "https://quorlin-app.localhost/help?a=1") << windows.dump();
  // An external popup's filter decides about its page's navigations.
  ASSERT_EQ(app.call("open_popup_window", {{"url", "https://example.org/"}})["ok"], true);
  app.send({{"windows", true}});
  const auto listed = app.wait_for("windows")["windows"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  const std::string popup = listed[1]["label"].get<std::string>();
  for (const auto& [target, answer] : std::vector<std::pair<std::string, ordered_json>>{
           {"file:///etc/passwd", {{"error", "navigation cancelled"}}},
           {"/elsewhere", {{"page", "navigate"}, {"window", popup}}}}) {
    app.send({{"page", {{"window", popup}, {"action", "navigate"}, {"url", target}}}});
    EXPECT_EQ(app.read_until([](const ordered_json& l) { return l.contains("page") || l.contains("error"); }), answer)
        << target;
  }
  app.send({{"windows", true}});
  EXPECT_EQ(app.wait_for("windows")["windows"][1]["url"], "https://example.org/elsewhere");
  EXPECT_EQ(app.finish(), 0);
}

// A draft written through an open handle, queued behind three 16 MiB writes
// of its page, is answered ok and in its file however the page goes, once or
// several times in a row; the page's waiting read goes with it. The handle
// is let go once the write has run (the next document cannot use it), and
// the next document writes as any page does.
TEST(PageGoings, AHandleWriteQueuedBehindLargeWritesIsKeptAcrossEveryGoing) {
  const std::vector<std::vector<std::string>> goings = {
      {"crash"},
      {"reload", "close"},
      {"reload", "reload", "reload"},
      {"crash", "reload"},
      {"reload", "crash"},
      {"navigate", "crash", "close"},
      {"crash", "close"},
      {"close"},
  };
  for (const auto& sequence : goings) {
    std::string name;
    for (const auto& g : sequence) name += (name.empty() ? "" : " then ") + g;
    SCOPED_TRACE(name);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const fs::path data = app.root() / "data";
    fs::create_directories(data);
    // A second window keeps the application running once main has closed.
    ASSERT_EQ(app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}})["ok"], true);
    const fs::path draft = data / "draft.txt", small = data / "small.txt";
    std::ofstream(small) << "small";
    auto rid = app.call("plugin:fs|open", {{"path", draft.string()}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_EQ(rid["ok"], true) << rid.dump();

    const std::string words = "the draft, 21 bytes.\n";
    ASSERT_EQ(words.size(), 21u);
    std::vector<int> ids;
    // Ids of their own, apart from those HeadlessProcess::call gives.
    for (int i = 1; i <= 3; ++i) {
      app.send(write_request(1000 + i, "plugin:fs|write_file",
                             {{"path", (data / ("large" + std::to_string(i))).string()}}, noise(16 * kMiB)));
      ids.push_back(1000 + i);
    }
    app.send(write_request(1004, "plugin:fs|write", {{"rid", rid["value"]}}, words));
    app.send({{"id", 1005}, {"invoke", "plugin:fs|read_file"}, {"args", {{"path", small.string()}}}});
    ids.insert(ids.end(), {1004, 1005});
    for (const auto& g : sequence) go(app, g);

    auto answers = answers_of(app, ids);
    for (int i = 1001; i <= 1003; ++i) EXPECT_EQ(answers[i]["ok"], true) << answers[i].dump().substr(0, 300);
    EXPECT_EQ(answers[1004], (ordered_json{{"id", 1004}, {"ok", true}, {"value", 21}}));
    if (answers[1005]["ok"] == false) {
      EXPECT_EQ(answers[1005]["error"], "the page that called plugin:fs|read_file has gone");
    }
    EXPECT_EQ(read_all(draft), words);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(read_all(data / ("large" + std::to_string(i))) == noise(16 * kMiB)) << i;

    if (sequence.back() != "close") {
      app.send({{"settle", true}});
      app.wait_for("settled");
      auto stale = app.call_request(write_request(0, "plugin:fs|write", {{"rid", rid["value"]}}, "late"));
      EXPECT_EQ(stale["error"], "resource id " + rid["value"].dump() + " is invalid") << stale.dump();
      auto again = app.call("plugin:fs|open", {{"path", draft.string()}, {"options", {{"append", true}}}});
      ASSERT_EQ(again["ok"], true) << again.dump();
      auto wrote = app.call_request(write_request(0, "plugin:fs|write", {{"rid", again["value"]}}, "more"));
      EXPECT_EQ(wrote["value"], 4) << wrote.dump();
      EXPECT_EQ(read_all(draft), words + "more");
    }
    EXPECT_EQ(app.finish(), 0);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A handle write sent together with its page's going (the lane may have
// taken it, or not yet, when the page goes) runs and is answered ok, every
// time and whichever way the page goes; the file holds every write in
// order. (lane_goings_test holds the going between the lane's taking and
// the write deterministically.)
TEST(PageGoings, AHandleWriteSentTogetherWithItsPagesGoingRuns) {
  constexpr int kTrials = kSanitized ? 750 : 1500;
  for (const std::string how : {"crash", "reload", "navigate"}) {
    SCOPED_TRACE(how);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const fs::path data = app.root() / "data";
    fs::create_directories(data);
    const fs::path file = data / "draft.txt";
    std::string expected;
    int answered_ok = 0;
    for (int i = 0; i < kTrials; ++i) {
      auto rid = app.call("plugin:fs|open",
                          {{"path", file.string()}, {"options", {{"append", true}, {"create", true}}}});
      ASSERT_EQ(rid["ok"], true) << rid.dump();
      const std::string line = std::to_string(i) + "\n";
      const int id = 100000 + i;
      app.send(write_request(id, "plugin:fs|write", {{"rid", rid["value"]}}, line));
      json page = {{"window", "main"}, {"action", how}};
      if (how == "navigate") page["url"] = "/help";
      app.send({{"page", page}});
      ordered_json answer;
      bool went = false;
      auto both = app.read_until([&](const ordered_json& l) {
        if (l.contains("page") || (l.contains("error") && !l.contains("id"))) went = true;
        if (is_answer(l) && l["id"] == id) answer = l;
        return went && !answer.is_null();
      });
      ASSERT_FALSE(both.is_null()) << "the application ended";
      expected += line;
      if (answer == ordered_json{{"id", id}, {"ok", true}, {"value", line.size()}}) {
        ++answered_ok;
      } else if (i - answered_ok < 5) {
        ADD_FAILURE() << i << ": " << answer.dump();
      }
    }
    EXPECT_EQ(answered_ok, kTrials);
    app.send({{"settle", true}});
    app.wait_for("settled");
    EXPECT_TRUE(read_all(file) == expected) << "the file holds every write, in the order sent";
    EXPECT_EQ(app.finish(), 0);
  }
}

// An update check whose page reloads while the update service answers is
// answered, that its page has gone; a check whose page stays gets the update.
TEST(PageGoings, AnUpdateCheckWhosePageWentIsAnswered) {
  const char* key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkKUldRQUFBQUFBQUFBQUFBQkFnTUVCUVlIQ0FrS0N3d05EZzhRRVJJVEZCVVdGeGdaR2hzY0hSNGYK";
  UpdateService service;
  service.serve("/latest.json", {200,
                                 json{{"version", "2.0.0"}, {"url", service.url("/q.AppImage")}, {"signature", "s"}}.dump(),
                                 "application/json", std::chrono::milliseconds(2000)});
  HeadlessProcess app(QUORLIN_HEADLESS_DEV_BIN,
                      {"--real-clock", "--updater-endpoint", service.url("/latest.json"), "--updater-pubkey", key});
  int id = 1000;
  for (const std::string how : {"reload", "crash", "navigate"}) {
    SCOPED_TRACE(how);
    const auto asked = service.requests().size();
    const auto start = std::chrono::steady_clock::now();
    app.send({{"id", ++id}, {"invoke", "plugin:updater|check"}, {"args", {{"options", json::object()}}}});
    // The page goes while the service takes its time.
    while (service.requests().size() == asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go(app, how);
    // Once the check's task has ended, its answer has come (a refusal lost
    // in the task would leave none).
    app.send({{"settle", true}});
    app.wait_for("settled");
    ordered_json answer;
    for (const auto& l : app.seen()) {
      if (is_answer(l) && l["id"] == id) answer = l;
    }
    std::printf("the check whose page went (%s) was answered after %.1f s\n", how.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(answer,
              (ordered_json{{"id", id}, {"ok", false}, {"error", "the page that called plugin:updater|check has gone"}}));
  }
  auto found = app.call("plugin:updater|check", {{"options", json::object()}});
  EXPECT_EQ(found["value"]["version"], "2.0.0") << found.dump();
  EXPECT_EQ(app.finish(), 0);
}

// A write that carries its data both in its arguments and as bytes beside
// them is refused, writing nothing; either alone is written.
TEST(PageWrites, DataGivenTwiceIsRefusedAndEitherAloneIsWritten) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path both = data / "both.txt", listed = data / "listed.txt", beside = data / "beside.txt";
  const std::string refusal = "invalid args `data` for command `plugin:fs|write_file`: given twice, as a member and "
                              "as bytes beside the arguments; send one";
  auto twice = app.call_request(write_request(0, "plugin:fs|write_file", {{"path", both.string()}, {"data", {104, 105}}}, "bytes"));
  EXPECT_EQ(twice["error"], refusal) << twice.dump();
  EXPECT_FALSE(fs::exists(both));
  auto rid = app.call("plugin:fs|open", {{"path", both.string()}, {"options", {{"write", true}, {"create", true}}}});
  auto handle = app.call_request(write_request(0, "plugin:fs|write", {{"rid", rid["value"]}, {"data", {104}}}, "bytes"));
  EXPECT_EQ(handle["error"], "invalid args `data` for command `plugin:fs|write`: given twice, as a member and as bytes "
                             "beside the arguments; send one")
      << handle.dump();
  EXPECT_EQ(read_all(both), "");
  EXPECT_EQ(app.call("plugin:fs|write_file", {{"path", listed.string()}, {"data", {104, 105}}})["ok"], true);
  EXPECT_EQ(app.call_request(write_request(0, "plugin:fs|write_file", {{"path", beside.string()}}, "bytes"))["ok"], true);
  EXPECT_EQ(read_all(listed), "hi");
  EXPECT_EQ(read_all(beside), "bytes");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
