// What many requests of a page together may make the process hold: threads,
// open files and memory stay within bounds, the main thread never waits on a
// file, and the application's own files still work while a page holds all
// it may. Run through the headless application under a limit of 1024 open
// files (set for this whole test program, which only starts those
// processes); counts are read from /proc and bounded generously.
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/noise.h"
#include "support/proc_stats.h"
#include "util/encoding.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
using quorlin::testing::measured_headless_process;
using quorlin::test_support::noise;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPageFiles = 256;  // the open-file cap under 1024 files
constexpr std::size_t kBudget = 256 * 1024 * 1024;  // the pages' memory budget
// A file read whole holds its size and room for 64 KiB of growth, of the
// budget less 1 MiB left for the requests beside it.
constexpr std::size_t kReadMax = kBudget - 1024 * 1024 - 64 * 1024;
constexpr std::size_t kLineMax = 16 * 1024 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

std::string answer_text(const ordered_json& answer) {
  return answer.contains("error") ? answer["error"].get<std::string>() : answer["value"].dump();
}


// Sends every call at once from a thread of its own while the answers are
// read here; answers them by call, in order.
std::vector<ordered_json> call_all(HeadlessProcess& app, const std::vector<std::pair<std::string, json>>& calls,
                                   int first_id) {
  std::thread writer([&] {
    int id = first_id;
    for (const auto& [name, args] : calls) {
      app.send({{"id", id++}, {"invoke", name}, {"window", "main"}, {"args", args}});
    }
  });
  std::map<int, ordered_json> answers;
  while (answers.size() < calls.size()) {
    auto line = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    if (line.is_null()) break;
    answers[line["id"].get<int>()] = line;
  }
  writer.join();
  std::vector<ordered_json> out;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) out.push_back(answers[first_id + i]);
  return out;
}

}  // namespace

class PageLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1024 open files for this program and the processes it starts.
    struct rlimit limit {1024, 1024};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
};

TEST_F(PageLimits, OpenFilesAreCappedAndTheApplicationKeepsItsOwnFiles) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  for (const char* id : {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"}) {
    fs::create_directories(data / "recordings" / id);
    std::ofstream(data / "recordings" / id / "meta.json")
        << R"({"id":")" << id << R"(","startedAt":"2026-01-01","state":"recording"})";
  }
  const fs::path file = data / "lines.txt";
  std::ofstream(file) << "one\ntwo\n";

  std::vector<std::pair<std::string, json>> calls;
  for (int i = 0; i < 5000; ++i) calls.emplace_back("plugin:fs|open", json{{"path", file.string()}});
  for (int i = 0; i < 5000; ++i) calls.emplace_back("plugin:fs|read_text_file_lines", json{{"path", file.string()}});
  const auto answers = call_all(app, calls, 1000);
  ASSERT_EQ(answers.size(), 10000u);
  std::size_t held = 0;
  std::uint64_t a_reader = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]["ok"] == true) {
      ++held;
      if (i >= 5000) a_reader = answers[i]["value"].get<std::uint64_t>();
    } else {
      // Past the cap: every one of the 10,000 calls waited its turn.
      EXPECT_EQ(answer_text(answers[i]),
                "the pages hold 256 open files already, the most they may hold at once; close some first")
          << i;
    }
  }
  EXPECT_EQ(held, kPageFiles);
  EXPECT_EQ(a_reader, 0u);  // the opens took every place
  EXPECT_LE(static_cast<std::size_t>(quorlin::test_support::open_files(app.pid())), kPageFiles + 128);

  // The application's own files: a store save, and the recordings' meta.json.
  EXPECT_EQ(app.call("save_main_window_path", {{"path", "/tasks/42"}})["ok"], true);
  EXPECT_NE(std::ifstream(data / "main-window.json").peek(), EOF);
  auto listed = app.call("recording_list_local");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["value"].size(), 2u);

  // A closed file gives its place back.
  EXPECT_EQ(app.call("plugin:resources|close", {{"rid", answers[0]["value"]}})["ok"], true);
  auto reader = app.call("plugin:fs|read_text_file_lines", {{"path", file.string()}});
  ASSERT_EQ(reader["ok"], true) << reader.dump();
  EXPECT_EQ(app.call("plugin:fs|read_text_file_lines_next", {{"rid", reader["value"]}})["value"], "one");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(PageLimits, ManyTasksAtOnceLeaveFewThreads) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  std::vector<std::pair<std::string, json>> calls;
  // Ten times the most task threads there are, all at once: each call holds
  // a task thread while it waits on a job of the blocking pool, and touches
  // no file.
  for (int i = 0; i < 640; ++i) {
    calls.emplace_back(i % 2 == 0 ? "recording_request_mic_permission" : "recording_request_screen_permission",
                       json::object());
  }
  const auto answers = call_all(app, calls, 1000);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i]["ok"], true) << i << answers[i].dump();
    EXPECT_EQ(answers[i]["value"], i % 2 == 0 ? "granted" : "denied") << i;
  }
  EXPECT_LE(quorlin::test_support::proc_status(app.pid(), "Threads"), 200);
  EXPECT_EQ(app.call("plugin:app|name")["value"], "Quorlin");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(PageLimits, ListenerRecordsOfPagesThatNeverUnlistenStayBounded) {
  // A page that listens again after every reload without unlistening: the
  // process keeps at most a bounded record of it, however long it goes on.
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  const std::string name(64 * 1024, 'e');
  const long before = quorlin::test_support::proc_status(app.pid(), "VmHWM");
  std::vector<std::pair<std::string, json>> calls;
  for (int i = 0; i < 100; ++i) calls.emplace_back("plugin:event|listen", json{{"event", name}});
  std::uint64_t last = 0;
  for (int round = 0; round < 30; ++round) {  // 3,000 listens, 192 MiB of names
    for (const auto& answer : call_all(app, calls, 100)) {
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      last = answer["value"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(last, 3000u) << "ids are never reused";
  EXPECT_EQ(app.call("plugin:event|unlisten", {{"event", name}, {"eventId", 1}})["ok"], true)
      << "unlistening a record that went first does nothing";
  EXPECT_EQ(app.call("plugin:event|unlisten", {{"event", name}, {"eventId", last}})["ok"], true);
#ifdef __SANITIZE_ADDRESS__
  const long kept_kb = 256L * 1024;  // the sanitizer's shadow and allocator caches count too
#else
  const long kept_kb = 128L * 1024;
#endif
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmHWM") - before, kept_kb)
      << "the records of 192 MiB of names are not all kept";
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(PageLimits, FilesThatAreNotRegularAreRefusedWhileOtherCallsGoOn) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path fifo = data / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string p = fifo.string();
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:fs|read_text_file", {{"path", p}}, "failed to read " + p + ": not a file"},
      {"plugin:fs|read_file", {{"path", p}}, "failed to read " + p + ": not a file"},
      {"plugin:fs|read_text_file_lines", {{"path", p}}, "failed to read " + p + ": not a file"},
      {"plugin:fs|open", {{"path", p}, {"options", {{"read", true}}}}, "failed to open " + p + ": not a file"},
      {"plugin:fs|write_file", {{"path", p}, {"data", {1, 2}}}, "failed to open " + p + ": No such device or address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(app.call(c.command, c.args)), c.error) << c.command;
    EXPECT_EQ(app.call("plugin:app|version")["ok"], true) << c.command;
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(PageLimits, ReadsAreBoundedAndAnswerExactly) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data / "many");
  const fs::path small = data / "small.bin", large = data / "large.txt", line = data / "line.txt";
  std::ofstream(small, std::ios::binary) << std::string("\x00\x01\xff\n\"", 5);
  std::ofstream(large, std::ios::binary).flush();
  {
    std::ofstream out(line, std::ios::binary);
    out << "short\n" << std::string(kLineMax + 10, 'b') << "\n";
  }
  {
    // 65,537 empty files, made through the folder's descriptor (no stream
    // and no path is built for each).
    const int folder = ::open((data / "many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (std::size_t i = 0; i <= 65536; ++i) {
      const int file = ::openat(folder, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0) << i;
      ::close(file);
    }
    ::close(folder);
  }

  EXPECT_EQ(app.call("plugin:fs|read_file", {{"path", small.string()}})["bytes"], "AAH/CiI=");
  EXPECT_EQ(answer_text(app.call("plugin:fs|read_text_file", {{"path", (data / "lines").string()}})),
            "failed to open " + (data / "lines").string() + ": No such file or directory");
  // Files (sparse: nothing is written) one byte past what the budget lets a
  // page read whole, and far past it, are refused before anything is read.
  for (std::uintmax_t size : {std::uintmax_t{kReadMax} + 1, std::uintmax_t{1} << 34}) {
    fs::resize_file(large, size);
    const std::string too_large = "failed to read " + large.string() + ": the file is " + std::to_string(size) +
                                  " bytes, larger than the 267321344 bytes a file read whole may have (268435456 of "
                                  "memory for pages at once)";
    EXPECT_EQ(answer_text(app.call("plugin:fs|read_file", {{"path", large.string()}})), too_large);
    EXPECT_EQ(answer_text(app.call("plugin:fs|read_text_file", {{"path", large.string()}})), too_large);
  }
  fs::resize_file(large, kReadMax);  // at the cap: answered whole
  // Its answer, 340 MB of base64 in pieces, is taken as it is written: the
  // text is the pieces' in order, and no JSON tree of it is built.
  app.send({{"id", 50}, {"invoke", "plugin:fs|read_file"}, {"window", "main"}, {"args", {{"path", large.string()}}}});
  std::string base64, piece;
  for (bool more = true; more;) {
    ASSERT_TRUE(app.read_raw_line(piece)) << "the application ended";
    const std::string_view head = R"({"id":50,"ok":true,"bytes":")", last = R"("})", next = R"(","more":true})";
    ASSERT_TRUE(piece.starts_with(head)) << piece.substr(0, 400);
    more = piece.ends_with(next);
    ASSERT_TRUE(more || piece.ends_with(last)) << piece.substr(piece.size() - std::min<std::size_t>(piece.size(), 400));
    base64.append(piece, head.size(), piece.size() - head.size() - (more ? next : last).size());
  }
  EXPECT_EQ(base64.size(), (kReadMax + 2) / 3 * 4);
  EXPECT_EQ(base64.find_first_not_of('A'), base64.size() - 1) << "zeros, and one byte of padding";
  EXPECT_EQ(base64.back(), '=');

  auto reader = app.call("plugin:fs|read_text_file_lines", {{"path", line.string()}});
  EXPECT_EQ(app.call("plugin:fs|read_text_file_lines_next", {{"rid", reader["value"]}})["value"], "short");
  auto long_line = app.call("plugin:fs|read_text_file_lines_next", {{"rid", reader["value"]}});
  ASSERT_EQ(long_line["ok"], false);
  EXPECT_EQ(long_line["error"], "a line is longer than 16777216 bytes");  // a line keeps its own cap

  EXPECT_EQ(answer_text(app.call("plugin:fs|read_dir", {{"path", (data / "many").string()}})),
            "failed to read folder " + (data / "many").string() + ": it holds more than 65536 entries");
  fs::remove(data / "many" / "0");
  auto listing = app.call("plugin:fs|read_dir", {{"path", (data / "many").string()}});
  ASSERT_EQ(listing["ok"], true);
  EXPECT_EQ(listing["value"].size(), 65536u);
  EXPECT_EQ(listing["value"][0]["isFile"], true);

#ifdef __SANITIZE_ADDRESS__
  const long peak_kb = 2048L * 1024;  // shadow memory and the allocator's quarantine count too
#else
  const long peak_kb = 768L * 1024;
#endif
  EXPECT_LE(quorlin::test_support::proc_status(app.pid(), "VmHWM"), peak_kb);
  EXPECT_EQ(app.finish(), 0);
}

// A picked file of 100 MiB reads whole: its exact bytes (read_file, answered
// as base64), or its exact text (read_text_file); one case per process.
class WholeRead : public PageLimits, public ::testing::WithParamInterface<std::string> {};

TEST_P(WholeRead, AHundredMebibyteFileReadsWholeWithItsExactContents) {
  const bool text = GetParam() == "read_text_file";
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path file = app.root() / "data" / "picked";
  fs::create_directories(file.parent_path());
  std::string content;
  if (text) {
    while (content.size() < 100 * kMiB) content += "line \xc3\xa9 \xe2\x82\xac \"quoted\"\t\\ \xf0\x9f\x93\x8e\n";
  } else {
    content = noise(100 * kMiB);
  }
  std::ofstream(file, std::ios::binary) << content;
  const long before = quorlin::test_support::proc_status(app.pid(), "VmHWM");

  auto read = app.call("plugin:fs|" + GetParam(), {{"path", file.string()}});
  ASSERT_EQ(read["ok"], true) << answer_text(read);
  if (text) {
    const std::string& got = read["value"].get_ref<const std::string&>();
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "the exact text";
  } else {
    auto got = quorlin::encoding::base64_decode(read["bytes"].get_ref<const std::string&>());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), content.size());
    EXPECT_TRUE(*got == content) << "the exact bytes";
  }
  // The process held the file once over (its answer is written out piece by
  // piece), within the budget.
#ifdef __SANITIZE_ADDRESS__
  const long grown_kb = 512L * 1024;  // the written pieces wait in the sanitizer's quarantine
#else
  const long grown_kb = 256L * 1024;
#endif
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmHWM") - before, grown_kb);
  EXPECT_EQ(app.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, WholeRead, ::testing::Values("read_file", "read_text_file"));

TEST_F(PageLimits, ABurstOfTenThousandReadsIsAnsweredInFull) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data / "small");
  for (int i = 0; i < 100; ++i) std::ofstream(data / "small" / std::to_string(i)) << "file " << i;
  std::vector<std::pair<std::string, json>> calls;
  for (int i = 0; i < 10000; ++i) {
    calls.emplace_back("plugin:fs|read_file", json{{"path", (data / "small" / std::to_string(i % 100)).string()}});
  }
  const auto answers = call_all(app, calls, 1000);  // as a page's Promise.all
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i]["ok"], true) << i << ": " << answers[i].dump();
    EXPECT_EQ(quorlin::encoding::base64_decode(answers[i]["bytes"].get<std::string>()),
              "file " + std::to_string(i % 100))
        << i;
  }
  EXPECT_LE(quorlin::test_support::proc_status(app.pid(), "Threads"), 200);
  EXPECT_EQ(app.finish(), 0);
}

// A window that floods its lane with reads holds no other window's calls:
// the main window's calls are answered while the flood still waits. When the
// flooding window goes, its waiting reads are answered "has gone" and what
// they held returns: the main window then reads a file that needs all of the
// pages' budget but its headroom (which the flood's waiting calls alone
// would have taken).
TEST_F(PageLimits, AFloodingWindowHoldsNoOtherWindowsCallsAndLetsGoWhenItGoes) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path noisy = data / "noise.bin", largest = data / "largest.bin";
  {
    std::string bytes = noise(32 * kMiB);
    bytes[0] = '\xff';  // read whole, then refused as text at once
    std::ofstream(noisy, std::ios::binary) << bytes;
  }
  std::ofstream(largest, std::ios::binary).flush();
  fs::resize_file(largest, kReadMax);
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  ASSERT_EQ(opened["value"], "focus-0") << opened.dump();

  constexpr int kFlood = 1000, kExists = 5;
  std::thread writer([&] {
    for (int i = 0; i < kFlood; ++i) {
      app.send({{"id", 10000 + i}, {"invoke", "plugin:fs|read_text_file"}, {"window", "focus-0"},
                {"args", {{"path", noisy.string()}}}});
    }
    for (int i = 0; i < kExists; ++i) {
      app.send({{"id", 1 + i}, {"invoke", "plugin:fs|exists"}, {"window", "main"},
                {"args", {{"path", largest.string()}}}});
    }
  });
  std::map<int, ordered_json> flood;
  int exists_answered = 0;
  std::size_t flood_before_exists = 0;
  while (exists_answered < kExists) {
    auto line = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    ASSERT_FALSE(line.is_null()) << "the application ended";
    const int id = line["id"].get<int>();
    if (id >= 10000) {
      flood[id] = line;
      continue;
    }
    EXPECT_EQ(line["value"], true) << line.dump();
    ++exists_answered;
    flood_before_exists = flood.size();
  }
  writer.join();
  EXPECT_LT(flood_before_exists, static_cast<std::size_t>(kFlood / 2))
      << "the main window's calls waited behind the other window's flood";

  app.send({{"window_event", {{"window", "focus-0"}, {"event", "close_requested"}}}});
  while (flood.size() < static_cast<std::size_t>(kFlood)) {
    auto line = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    ASSERT_FALSE(line.is_null()) << "the application ended";
    flood[line["id"].get<int>()] = line;
  }
  const std::string not_text = noisy.string() + " is not valid UTF-8 text";
  const std::string gone = "the page that called plugin:fs|read_text_file has gone";
  std::size_t dropped = 0;
  for (const auto& [id, answer] : flood) {
    ASSERT_EQ(answer["ok"], false) << id;
    if (answer["error"] == gone) {
      ++dropped;
    } else {
      EXPECT_EQ(answer["error"], not_text) << id;
    }
  }
  EXPECT_GT(dropped, 0u) << "the flood's waiting reads were dropped with their window";

  EXPECT_EQ(app.call("plugin:fs|exists", {{"path", largest.string()}})["value"], true);
  auto whole = app.call("plugin:fs|read_file", {{"path", largest.string()}});
  ASSERT_EQ(whole["ok"], true) << answer_text(whole);
  EXPECT_EQ(whole["bytes"].get_ref<const std::string&>().size(), (kReadMax + 2) / 3 * 4);
  EXPECT_EQ(app.finish(), 0);
}
