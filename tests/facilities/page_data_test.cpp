// A page's data is kept: writes of honest sizes are accepted as the page's
// scripts send them and written exact, a page's writes still run when the
// page goes, what a gone page's calls still make is let go, and every call
// is answered before the program ends. Through the headless application.
#include <cstdlib>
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
#include "support/proc_stats.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::noise;
using quorlin::test_support::read_all;

constexpr std::size_t kMiB = 1024 * 1024;

std::string b64(const std::string& bytes) { return quorlin::encoding::base64_encode(bytes); }

// A write as fs.js sends it: the arguments, and the data beside them as bytes.
json write_request(int id, const std::string& command, json args, const std::string& data,
                   const std::string& window = "main") {
  return {{"id", id}, {"invoke", command}, {"window", window}, {"args", std::move(args)}, {"bytes", b64(data)}};
}

// Reads answers until every id in `ids` has one.
std::map<int, ordered_json> answers_of(HeadlessProcess& app, std::vector<int> ids) {
  std::map<int, ordered_json> out;
  while (out.size() < ids.size()) {
    auto line = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    if (line.is_null()) break;
    out[line["id"].get<int>()] = line;
  }
  return out;
}

// Writes of 8 and 32 MiB, and of the largest size, sent as the page's
// scripts send them, are written exact; a call right after the largest is
// answered. One byte more is refused by name before it is held, and the
// refusal carries the request's id. The list of numbers still works for a
// small write.
TEST(PageData, HonestWritesAreAcceptedAndWrittenExact) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  int id = 1;
  for (std::size_t size : {std::size_t{0}, 8 * kMiB, 32 * kMiB, 64 * kMiB}) {
    const std::string bytes = noise(size);
    const fs::path file = data / ("w" + std::to_string(size));
    app.send(write_request(id, "plugin:fs|write_file", {{"path", file.string()}, {"options", json::object()}}, bytes));
    app.send({{"id", id + 1}, {"invoke", "plugin:app|version"}});
    auto answers = answers_of(app, {id, id + 1});
    EXPECT_EQ(answers[id]["ok"], true) << size << ": " << answers[id].dump().substr(0, 300);
    EXPECT_EQ(answers[id + 1]["ok"], true) << size;
    EXPECT_TRUE(read_all(file) == bytes) << size << " bytes were not written exact";
    id += 2;
  }
  // A handle's write and a text write take the same way.
  const fs::path handle_file = data / "handle.bin";
  auto rid = app.call("plugin:fs|open", {{"path", handle_file.string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_EQ(rid["ok"], true) << rid.dump();
  auto written = app.call_request(write_request(0, "plugin:fs|write", {{"rid", rid["value"]}}, noise(3 * kMiB)));
  EXPECT_EQ(written["value"], 3 * kMiB) << written.dump().substr(0, 300);
  EXPECT_TRUE(read_all(handle_file) == noise(3 * kMiB));
  // The list form, as a page that calls the command itself sends it.
  const fs::path listed = data / "listed.txt";
  EXPECT_EQ(app.call("plugin:fs|write_file", {{"path", listed.string()}, {"data", {104, 105}}})["ok"], true);
  EXPECT_EQ(read_all(listed), "hi");

  app.send(write_request(900, "plugin:fs|write_file", {{"path", (data / "too-large").string()}},
                         std::string(64 * kMiB + 1, 'x')));
  auto refused = app.read_until([](const ordered_json& l) { return l.contains("error"); });
  EXPECT_EQ(refused["id"], 900) << refused.dump();
  EXPECT_EQ(refused["error"], "the byte body of plugin:fs|write_file is larger than 67108864 bytes");
  EXPECT_FALSE(fs::exists(data / "too-large"));
  EXPECT_EQ(app.call("plugin:app|version")["ok"], true);
  EXPECT_EQ(app.finish(), 0);
}

// The reader takes its input in blocks: a line longer than a request may be
// is read past without being held and refused with its id, one of more
// values than the pages' budget could hold is refused as it is parsed, and
// the requests after either are read on.
TEST(PageData, OversizedRequestLinesAreRefusedWithTheirIdAndTheNextRequestIsRead) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id": 41, "invoke": "plugin:fs|write_file", "args": {"data": ")" + std::string(129 * kMiB, 'a') + "\"}}",
       "a request line is longer than 134217728 bytes"},
      {R"({"id": "v", "invoke": "plugin:fs|write_file", "args": {"data": [)" + [] {
         std::string list;
         list.reserve(20 * kMiB);
         for (int i = 0; i < 9 * 1024 * 1024; ++i) list += i == 0 ? "7" : ",7";
         return list;
       }() + "]}}",
       "a request holds more than 8388608 values, more than pages may hold at once"},
      {R"({"id": 43, "invoke": 5})", "`invoke` must be a command name"},
  };
  for (const Case& c : cases) {
    app.send_text(c.line);
    auto refused = app.read_until([](const ordered_json& l) { return l.contains("error") && !l.contains("ok"); });
    const json id = json::parse(c.line.substr(7, c.line.find(',') - 7));
    EXPECT_EQ(refused["id"], id) << c.error;
    EXPECT_EQ(refused["error"], c.error);
    EXPECT_EQ(app.call("plugin:app|version")["ok"], true) << "the request after it was read";
  }
  // An honest list just below the bound is read and answered.
  std::string list = "[";
  for (int i = 0; i < 1024 * 1024; ++i) list += i == 0 ? "1" : ",1";
  list += "]";
  const fs::path file = app.root() / "data" / "listed.bin";
  fs::create_directories(file.parent_path());
  app.send_text(R"({"id": 50, "invoke": "plugin:fs|write_file", "args": {"path": ")" + file.string() +
                R"(", "data": )" + list + "}}");
  auto answer = app.read_until([](const ordered_json& l) { return l.contains("id") && l["id"] == 50; });
  EXPECT_EQ(answer["ok"], true) << answer.dump().substr(0, 300);
  EXPECT_EQ(read_all(file), std::string(1024 * 1024, '\1'));
  EXPECT_EQ(app.finish(), 0);
}

// A window destroyed while a long read runs and writes wait behind it: the
// reads that waited are answered "has gone", every write still runs, in
// order, and a handle its open makes after it went is closed at once.
TEST(PageData, AWindowThatGoesKeepsItsWaitingWrites) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path large = data / "large.bin";
  std::ofstream(large, std::ios::binary) << noise(48 * kMiB);
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  ASSERT_EQ(opened["value"], "focus-0") << opened.dump();

  constexpr int kWrites = 20;
  app.send({{"id", 1}, {"invoke", "plugin:fs|read_file"}, {"window", "focus-0"}, {"args", {{"path", large.string()}}}});
  std::vector<int> ids = {1};
  for (int i = 0; i < kWrites; ++i) {
    const int id = 100 + 2 * i;
    app.send(write_request(id, "plugin:fs|write_file", {{"path", (data / ("draft" + std::to_string(i))).string()}},
                           "draft " + std::to_string(i), "focus-0"));
    // The same file, appended in order.
    app.send(write_request(id + 1, "plugin:fs|write_file",
                           {{"path", (data / "log").string()}, {"options", {{"append", true}}}},
                           std::to_string(i) + ";", "focus-0"));
    ids.push_back(id);
    ids.push_back(id + 1);
  }
  app.send({{"id", 2}, {"invoke", "plugin:fs|read_file"}, {"window", "focus-0"}, {"args", {{"path", large.string()}}}});
  ids.push_back(2);
  app.send({{"window_event", {{"window", "focus-0"}, {"event", "close_requested"}}}});
  auto answers = answers_of(app, ids);
  // The read queued last went with the window (unless everything before it
  // had run by the time the window closed).
  if (answers[2]["ok"] == false) {
    EXPECT_EQ(answers[2]["error"], "the page that called plugin:fs|read_file has gone");
  }
  std::string log;
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(read_all(data / ("draft" + std::to_string(i))), "draft " + std::to_string(i));
    log += std::to_string(i) + ";";
  }
  EXPECT_EQ(read_all(data / "log"), log) << "the kept writes ran in order";

  // Windows opened and destroyed while their opens run: no handle is left.
  const long before = quorlin::test_support::open_files(app.pid());
  for (int round = 0; round < 40; ++round) {
    auto w = app.call("open_focus_window", {{"path", "/notes/" + std::to_string(round + 2)}, {"title", "Notes"}});
    const std::string label = w["value"].get<std::string>();
    std::vector<int> opens;
    for (int i = 0; i < 30; ++i) {
      const int id = 10000 + round * 100 + i;
      app.send({{"id", id}, {"invoke", "plugin:fs|open"}, {"window", label}, {"args", {{"path", large.string()}}}});
      opens.push_back(id);
    }
    app.send({{"window_event", {{"window", label}, {"event", "close_requested"}}}});
    answers_of(app, opens);
  }
  app.send({{"settle", true}});
  app.wait_for("settled");
  EXPECT_LE(quorlin::test_support::open_files(app.pid()), before + 4);
  EXPECT_EQ(app.finish(), 0);
}

// A document change lets go of what only it could reach: after reloads of a
// page that held images and open files, the next document opens files and
// reads a large file whole.
TEST(PageData, AGoneDocumentsFilesAndImagesAreLetGo) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path small = data / "small.txt", large = data / "large.bin";
  std::ofstream(small) << "small";
  std::ofstream(large, std::ios::binary) << noise(100 * kMiB);
  const fs::path png = data / "large.png";
  ASSERT_EQ(std::system(("convert -size 4096x4096 xc:red PNG32:" + png.string()).c_str()), 0);
  for (int reload = 0; reload < 3; ++reload) {
    for (int i = 0; i < 2; ++i) {
      auto image = app.call("plugin:image|from_path", {{"path", png.string()}});
      ASSERT_EQ(image["ok"], true) << reload << ": " << image.dump();
    }
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(app.call("plugin:fs|open", {{"path", small.string()}})["ok"], true) << reload << " " << i;
    }
    // View > Reload reloads the window's page.
    app.send({{"menu_item", "reload"}, {"window", "main"}});
    app.send({{"settle", true}});
    app.wait_for("settled");
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(app.call("plugin:fs|open", {{"path", small.string()}})["ok"], true) << i;
  }
  auto whole = app.call("plugin:fs|read_file", {{"path", large.string()}});
  ASSERT_EQ(whole["ok"], true) << whole.dump().substr(0, 300);
  EXPECT_EQ(whole["bytes"].get_ref<const std::string&>().size(), (100 * kMiB + 2) / 3 * 4);
  EXPECT_EQ(app.finish(), 0);
}

// At the end of input every call is answered before the program ends: the
// one running finishes, the reads still waiting are answered that they are
// not run, and writes still waiting run.
TEST(PageData, EndOfInputAnswersEveryCall) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path large = data / "large.bin";
  std::ofstream(large, std::ios::binary) << noise(64 * kMiB);
  for (int i = 1; i <= 8; ++i) {
    app.send({{"id", i}, {"invoke", "plugin:fs|read_file"}, {"args", {{"path", large.string()}}}});
  }
  app.send(write_request(9, "plugin:fs|write_file", {{"path", (data / "last").string()}}, "last words"));
  EXPECT_EQ(app.finish(), 0);
  std::map<int, std::string> answered;
  for (const auto& line : app.seen()) {
    if (!line.contains("id") || !line.contains("ok")) continue;
    answered[line["id"].get<int>()] = line["ok"] == true ? "ok" : line["error"].get<std::string>();
  }
  ASSERT_EQ(answered.size(), 9u);
  for (const auto& [id, answer] : answered) {
    EXPECT_TRUE(answer == "ok" || answer == "plugin:fs|read_file is not run: the application is shutting down")
        << id << ": " << answer;
  }
  EXPECT_EQ(answered[9], "ok");
  EXPECT_EQ(read_all(data / "last"), "last words");
}

}  // namespace
