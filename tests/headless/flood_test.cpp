// End to end against quorlin-headless: the calls of the windows are read
// into a queue per window and taken in turns, so what one window sends, or
// holds, costs another window's calls little. Each test is a row of the
// regression table of page memory and floods, sized down where the property
// shows as well (the benchmark `scripts/bench.sh` times the full sizes).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "shell/headless_process.h"
#include "support/black_png.h"
#include "support/database_rows.h"
#include "support/file_contents.h"
#include "support/headless_calls.h"
#include "support/proc_stats.h"
#include "support/noise.h"
#include "util/encoding.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
using quorlin::test_support::write_black_png;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBudget = 256 * kMiB;
// The largest file read whole (see page-interface.md): its size and 64 KiB
// of growth, of the budget less 1 MiB.
constexpr std::size_t kReadMax = kBudget - kMiB - 64 * 1024;
// How many calls may wait on the lanes of all pages together.
constexpr int kLaneWaitingCalls = 16384;

// A call's answer, or the refusal of its request line ({"id", "error"}).
bool is_answer(const ordered_json& line) {
  return line.contains("id") && (line.contains("ok") || line.contains("error"));
}

json call(int id, const std::string& name, const std::string& window, const json& args) {
  return {{"id", id}, {"invoke", name}, {"window", window}, {"args", args}};
}

std::vector<std::string> open_windows(HeadlessProcess& app, int count) {
  std::vector<std::string> labels;
  for (int i = 0; i < count; ++i) {
    auto opened = app.call("open_focus_window", {{"path", "/notes/" + std::to_string(i + 1)}, {"title", "Notes"}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    labels.push_back(opened["value"].get<std::string>());
  }
  return labels;
}

// Fills nearly the whole of the pages' memory with images of `holder`,
// read from `data`: three of 64 MiB and one of 4096 x `last_rows` pixels
// (by default 63 MiB, so less than 1 MiB is left; kFullestRows leave
// 128 KiB of all that a page past its share may hold). Their resource ids.
// The most rows the last image may have: decoding it holds, beside its
// pixels, the decoder's own memory (some 108 KiB for rows of 4096 pixels),
// given back once it is decoded.
constexpr int kFullestRows = 4056;
std::vector<int> fill_page_memory(HeadlessProcess& app, const fs::path& data, const std::string& holder,
                                  int last_rows = 4032) {
  const fs::path square = data / "square.png", shorter = data / "shorter.png";
  write_black_png(square, 4096, 4096);  // 64 MiB of pixels
  write_black_png(shorter, 4096, last_rows);
  std::vector<int> images;
  for (const fs::path& image : {square, square, square, shorter}) {
    auto held = app.call("plugin:image|from_path", {{"path", image.string()}}, holder);
    EXPECT_EQ(held["ok"], true) << held.dump();
    if (held["ok"] == true) images.push_back(held["value"].get<int>());
  }
  return images;
}

// Two windows: `holder` is to hold nearly the whole of the pages' memory
// (fill_page_memory), `writer` writes `written`.
struct WriterBesideHolder {
  HeadlessProcess app{QUORLIN_HEADLESS_BIN};
  fs::path data = app.root() / "data";
  fs::path written = data / "written.bin";
  std::vector<std::string> labels = open_windows(app, 2);
  const std::string& holder = labels[0];
  const std::string& writer = labels[1];
  WriterBesideHolder() { fs::create_directories(data); }
  std::vector<int> fill() { return fill_page_memory(app, data, holder); }
};

// A call of `window` writing `bytes` to `path`, its window's label written
// with an escape when `escaped` (the same window however it is spelled).
std::string write_line(int id, const std::string& window, const fs::path& path, const std::string& bytes,
                       bool escaped = false) {
  std::string text = json{{"id", id},
                          {"invoke", "plugin:fs|write_file"},
                          {"window", window},
                          {"args", {{"path", path.string()}}},
                          {"bytes", quorlin::encoding::base64_encode(bytes)}}
                         .dump();
  if (escaped) {
    const std::string plain = "\"window\":\"" + window;
    const std::size_t at = text.find(plain);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, plain.size(), fmt::format("\"window\":\"\\u{:04x}{}", window[0], window.substr(1)));
  }
  return text;
}

}  // namespace

// Three windows each send thousands of reads at once, more than the lanes
// of all pages may keep waiting; the fourth window's calls, sent after the
// whole flood, are answered in their turn: before the flood has even been
// taken in (the lanes refuse the flood's calls past their bound only when
// it has), none refused. Every one of the flood's calls is answered once.
TEST(HeadlessFlood, AFourthWindowsCallsAreAnsweredInTurnWhileThreeWindowsFlood) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path noisy = data / "noise.bin", small = data / "small.txt";
  {
    std::string bytes = quorlin::test_support::noise(32 * kMiB);
    bytes[0] = '\xff';  // read whole, then refused as text: slow to run, short to answer
    std::ofstream(noisy, std::ios::binary) << bytes;
  }
  std::ofstream(small) << "small";
  const std::vector<std::string> flooding = open_windows(app, 3);

  constexpr int kEach = 7000;  // 21,000 calls: past what the lanes keep waiting
  static_assert(3 * kEach > kLaneWaitingCalls + 4000);
  std::string flood;
  for (int i = 0; i < kEach; ++i) {
    for (int w = 0; w < 3; ++w) {
      flood += call(100000 + w * kEach + i, "plugin:fs|read_text_file", flooding[static_cast<std::size_t>(w)],
                    {{"path", noisy.string()}})
                   .dump() +
               "\n";
    }
  }
  flood.pop_back();
  std::thread writer([&] {
    app.send_text(flood);  // at once, as three pages' Promise.all
    app.send(call(1, "plugin:fs|read_file", "main", {{"path", small.string()}}));
    app.send(call(2, "plugin:fs|exists", "main", {{"path", small.string()}}));
    app.send(call(3, "plugin:app|version", "main", json::object()));
  });
  std::map<int, ordered_json> fourth, answered;
  std::size_t flood_before = 0;
  while (fourth.size() < 3) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    const int id = line["id"].get<int>();
    if (id < 100000) {
      fourth[id] = line;
      flood_before = answered.size();
    } else {
      EXPECT_TRUE(answered.emplace(id, line).second) << "answered twice: " << id;
    }
  }
  writer.join();
  EXPECT_EQ(fourth[1]["bytes"], quorlin::encoding::base64_encode("small")) << fourth[1].dump();
  EXPECT_EQ(fourth[2]["value"], true) << fourth[2].dump();
  EXPECT_EQ(fourth[3].value("ok", false), true) << fourth[3].dump();
  // In arrival order the fourth window's calls would come after all of the
  // flood had been taken in, and so after the lanes' refusals of the 4,616
  // calls past their bound at least.
  EXPECT_LT(flood_before, static_cast<std::size_t>(3 * kEach - kLaneWaitingCalls))
      << "the fourth window's calls waited behind the flood";

  // The flooding windows go: their waiting reads are answered at once.
  for (const std::string& label : flooding) {
    app.send({{"window_event", {{"window", label}, {"event", "close_requested"}}}});
  }
  while (answered.size() < static_cast<std::size_t>(3 * kEach)) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended with " << answered.size() << " answered";
    const int id = line["id"].get<int>();
    ASSERT_GE(id, 100000) << line.dump();
    EXPECT_TRUE(answered.emplace(id, line).second) << "answered twice: " << id;
  }
  const std::string not_text = noisy.string() + " is not valid UTF-8 text";
  const std::string gone = "the page that called plugin:fs|read_text_file has gone";
  std::size_t refused = 0;
  for (const auto& [id, answer] : answered) {
    ASSERT_EQ(answer.value("ok", false), false) << id;
    const std::string error = answer.value("error", std::string());
    if (error.starts_with("the waiting call plugin:fs|read_text_file needs 2048 more bytes")) {
      ++refused;
    } else if (error != gone) {
      EXPECT_EQ(error, not_text) << id;
    }
  }
  EXPECT_GT(refused, 0u) << "the flood stayed within the lanes' bound";
  EXPECT_EQ(app.call("plugin:fs|exists", {{"path", small.string()}})["value"], true);
  EXPECT_EQ(app.finish(), 0);
}

// One window reads a file of nearly all of the pages' budget and has
// thousands of calls waiting behind it; while the read's answer holds its
// memory (its first piece is out), another window's small calls are none
// refused and answered before the read's answer has gone out.
TEST(HeadlessFlood, AWindowHoldingTheBudgetWithCallsBehindItLeavesAnotherWindowsSmallCallsAnswered) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path largest = data / "largest.bin", small = data / "small.txt";
  std::ofstream(largest, std::ios::binary).flush();
  fs::resize_file(largest, kReadMax);
  std::ofstream(small) << "small";
  const std::string reading = open_windows(app, 1)[0];

  constexpr int kBehind = 2000, kSmall = 40;
  app.send(call(1000, "plugin:fs|read_file", reading, {{"path", largest.string()}}));
  // The read holds its memory from its first piece until its last is out
  // (its own calls waiting beside it count as its page's too: they are sent
  // once it holds its room).
  std::size_t pieces = 0, read_bytes = 0;
  while (pieces == 0) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line) << "the application ended";
    if (!is_answer(*line)) continue;
    ASSERT_EQ((*line)["id"], 1000) << line->dump();
    ASSERT_EQ((*line)["more"], true) << line->dump().substr(0, 300);
    read_bytes += (*line)["bytes"].get_ref<const std::string&>().size();
    ++pieces;
  }
  std::string lines;
  for (int i = 0; i < kBehind; ++i) {
    lines += (i == 0 ? "" : "\n") + call(2000 + i, "plugin:fs|exists", reading, {{"path", small.string()}}).dump();
  }
  app.send_text(lines);
  std::map<int, ordered_json> behind;
  std::thread writer([&] {
    for (int i = 0; i < kSmall; ++i) {
      app.send(call(1 + i, i % 2 == 0 ? "plugin:fs|exists" : "plugin:app|version", "main",
                    i % 2 == 0 ? json{{"path", small.string()}} : json::object()));
    }
  });
  std::map<int, ordered_json> answered;
  std::size_t pieces_before_last_small = 0;
  bool read_done = false;
  while (answered.size() < static_cast<std::size_t>(kSmall) || !read_done) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line) << "the application ended";
    if (!is_answer(*line)) continue;
    const int id = (*line)["id"].get<int>();
    if (id == 1000) {
      ASSERT_EQ(line->value("ok", false), true) << line->dump().substr(0, 300);
      read_bytes += (*line)["bytes"].get_ref<const std::string&>().size();
      ++pieces;
      read_done = !line->contains("more");
    } else if (id < 1000) {
      answered[id] = *line;
      if (answered.size() == static_cast<std::size_t>(kSmall)) {
        pieces_before_last_small = pieces;
        EXPECT_FALSE(read_done) << "the small calls waited for the read's answer";
      }
    } else {
      behind[id] = *line;
    }
  }
  writer.join();
  for (const auto& [id, answer] : answered) EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_LT(pieces_before_last_small, pieces);
  EXPECT_EQ(read_bytes, (kReadMax + 2) / 3 * 4);
  app.send({{"settle", true}});
  ASSERT_FALSE(app.wait_for("settled").is_null());
  EXPECT_EQ(app.finish(), 0);
  // Every call behind the read was answered (after it, or refused: at its
  // arguments or its place on the lane, as its page holds all it may).
  std::set<int> ids;
  for (const auto& [id, _] : behind) ids.insert(id);
  for (const auto& line : app.seen()) {
    if (line.contains("id") && line["id"].get<int>() >= 2000) ids.insert(line["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBehind));
}

// Windows keep reads of small files (each well under a small request) in
// flight, so that together they always hold more than a large read leaves;
// another window's large read, which fits the budget alone, is served in
// its turn rather than refused, and the small reads are all answered too.
// (The full row, 20 windows of three 1.94 MiB reads, is timed by the
// benchmark; 8 windows hold enough to keep the large read out.)
TEST(HeadlessFlood, ALargeReadIsServedBesideWindowsKeepingSmallReadsInFlight) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path large = data / "large.bin", small = data / "small.bin";
  constexpr std::size_t kLarge = 100 * kMiB, kSmallFile = 2034237;  // 1.94 MiB
  std::ofstream(large, std::ios::binary).flush();
  fs::resize_file(large, kLarge);
  std::ofstream(small, std::ios::binary).flush();
  fs::resize_file(small, kSmallFile);
  constexpr int kWindows = 8, kInFlight = 3;
  const std::vector<std::string> labels = open_windows(app, kWindows + 1);

  int next_id = 100;
  std::map<int, int> window_of;  // small reads in flight
  std::map<int, std::size_t> small_bytes;  // their base64 so far
  auto read_small = [&](int w) {
    window_of[next_id] = w;
    app.send(call(next_id++, "plugin:fs|read_file", labels[static_cast<std::size_t>(w)], {{"path", small.string()}}));
  };
  for (int w = 0; w < kWindows; ++w) {
    for (int i = 0; i < kInFlight; ++i) read_small(w);
  }
  app.send(call(1, "plugin:fs|read_file", labels[kWindows], {{"path", large.string()}}));
  bool large_done = false;
  std::size_t large_bytes = 0, small_answered = 0, small_answered_before = 0;
  std::string raw;
  while (!large_done || !window_of.empty()) {
    ASSERT_TRUE(app.read_raw_line(raw)) << "the application ended";
    if (!raw.starts_with("{\"id\":")) continue;
    const int id = std::stoi(raw.substr(6, 12));
    const bool more = raw.ends_with(",\"more\":true}");
    if (id == 1) {
      const ordered_json line = ordered_json::parse(raw);
      ASSERT_EQ(line.value("ok", false), true) << raw.substr(0, 300);
      large_bytes += line["bytes"].get_ref<const std::string&>().size();
      large_done = !more;
      continue;
    }
    auto it = window_of.find(id);
    ASSERT_NE(it, window_of.end()) << raw.substr(0, 300);
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"bytes\":\"";
    ASSERT_TRUE(raw.starts_with(prefix)) << raw.substr(0, 300);
    small_bytes[id] += raw.size() - prefix.size() - (more ? 14 : 2);  // `","more":true}` or `"}`
    if (more) continue;
    EXPECT_EQ(small_bytes[id], (kSmallFile + 2) / 3 * 4) << id;
    small_bytes.erase(id);
    const int w = it->second;
    window_of.erase(it);
    ++small_answered;
    // Each window keeps its reads in flight until the large read is answered.
    if (!large_done) {
      small_answered_before = small_answered;
      read_small(w);
    }
  }
  EXPECT_EQ(large_bytes, (kLarge + 2) / 3 * 4);
  EXPECT_GT(small_answered_before, static_cast<std::size_t>(kWindows * kInFlight))
      << "the small reads did not go on beside the large one";
  EXPECT_EQ(app.finish(), 0);
}

// One window holds 192 MiB of images; a second reads a file that cannot fit
// beside them (100 MiB: twice that is asked for); a third keeps a read of
// 1 KiB in flight, so room is given back and taken again all along; a
// fourth reads 10 MiB, which fits. The 10 MiB read is not held behind the
// one that cannot fit: its answer begins first, and it is answered ok,
// while the small reads go on. And the read that cannot fit is answered (refused, after its wait in
// all) while the small reads still go on. The honest use beside it is
// ALargeReadIsServedBesideWindowsKeepingSmallReadsInFlight.
TEST(HeadlessFlood, AReadThatCannotFitHoldsNeitherWhatFitsBehindItNorItsPageForeverWhileRoomComesAndGoes) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path image = data / "black.png", large = data / "large.bin", medium = data / "medium.bin",
                 small = data / "small.bin";
  write_black_png(image, 4096, 4096);  // 64 MiB of pixels
  std::ofstream(large, std::ios::binary).flush();
  fs::resize_file(large, 100 * kMiB);
  std::ofstream(medium, std::ios::binary).flush();
  fs::resize_file(medium, 10 * kMiB);
  std::ofstream(small, std::ios::binary).flush();
  fs::resize_file(small, 1024);
  const std::vector<std::string> labels = open_windows(app, 4);
  const std::string &holder = labels[0], &reader = labels[1], &streamer = labels[2], &fitting = labels[3];
  for (int i = 0; i < 3; ++i) {
    auto held = app.call("plugin:image|from_path", {{"path", image.string()}}, holder);
    ASSERT_EQ(held["ok"], true) << held.dump();
  }

  int next_small = 1000;
  app.send(call(next_small, "plugin:fs|read_file", streamer, {{"path", small.string()}}));
  app.send(call(1, "plugin:fs|read_file", reader, {{"path", large.string()}}));
  // The 10 MiB read is sent once the large one waits for its room: the
  // small reads have been answered a few times since it was sent.
  bool fitting_sent = false, large_answered = false, fitting_done = false;
  std::size_t smalls = 0, smalls_after_fitting = 0, smalls_after_large = 0, fitting_bytes = 0;
  ordered_json large_answer;
  std::vector<std::string> order;
  std::string raw;
  while (!large_answered || smalls_after_large < 3 || !fitting_done || smalls_after_fitting == 0) {
    ASSERT_TRUE(app.read_raw_line(raw)) << "the application ended";
    if (!raw.starts_with("{\"id\":")) continue;
    const int id = std::stoi(raw.substr(6, 12));
    if (id == next_small) {
      ASSERT_TRUE(raw.starts_with("{\"id\":" + std::to_string(id) + ",\"ok\":true,")) << raw.substr(0, 300);
      ++smalls;
      if (fitting_done) ++smalls_after_fitting;
      if (large_answered) ++smalls_after_large;
      app.send(call(++next_small, "plugin:fs|read_file", streamer, {{"path", small.string()}}));
      if (!fitting_sent && smalls == 5) {
        fitting_sent = true;
        app.send(call(2, "plugin:fs|read_file", fitting, {{"path", medium.string()}}));
      }
    } else if (id == 2) {
      const ordered_json line = ordered_json::parse(raw);
      ASSERT_EQ(line.value("ok", false), true) << raw.substr(0, 300);
      // Served past the read that cannot fit: its answer begins. (Its last
      // piece may come after that read's refusal, 5 s after it began to
      // wait with nothing given back to it, on a slow machine.)
      if (fitting_bytes == 0) order.push_back("10 MiB");
      fitting_bytes += line["bytes"].get_ref<const std::string&>().size();
      if (!line.contains("more")) fitting_done = true;
    } else if (id == 1) {
      large_answer = ordered_json::parse(raw);
      large_answered = true;
      order.push_back("100 MiB");
      if (!fitting_sent) {
        ADD_FAILURE() << "the large read was answered before it could be passed: " << raw.substr(0, 300);
        break;
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"10 MiB", "100 MiB"}));
  EXPECT_EQ(fitting_bytes, (10 * kMiB + 2) / 3 * 4);
  EXPECT_GT(smalls_after_fitting, 0u) << "the small reads went on after the 10 MiB read was answered";
  EXPECT_EQ(large_answer.value("ok", true), false) << large_answer.dump().substr(0, 300);
  EXPECT_TRUE(large_answer.value("error", std::string()).starts_with("plugin:fs|read_file needs "))
      << large_answer.dump().substr(0, 300);
  EXPECT_EQ(app.finish(), 0);
}

// One window holds nearly the whole budget (images); another window's 1 MiB
// write does not fit beside them. As in the window system, the write waits
// for room rather than being refused at once, without holding the other
// windows' calls meanwhile, and is served once the images are closed. The
// honest use beside it: a 1 MiB write with room is served at once.
TEST(HeadlessFlood, AByteBodyThatFindsNoRoomWaitsForItWithoutHoldingOtherWindows) {
  WriterBesideHolder setup;
  HeadlessProcess& app = setup.app;
  const fs::path& written = setup.written;
  const std::string &holder = setup.holder, &writer = setup.writer;
  const std::string body = quorlin::encoding::base64_encode(std::string(kMiB, 'w'));
  auto write = [&](int id) {
    app.send({{"id", id},
              {"invoke", "plugin:fs|write_file"},
              {"window", writer},
              {"args", {{"path", written.string()}}},
              {"bytes", body}});
  };
  // Ids of their own: app.call() numbers its calls from 1.
  constexpr int kAtOnce = 100001, kWaiting = 100002, kOther = 100003;
  write(kAtOnce);
  const auto at_once = app.read_until([&](const auto& line) { return line.contains("id") && line["id"] == kAtOnce; });
  EXPECT_EQ(at_once.value("ok", false), true) << at_once.dump();

  const std::vector<int> images = setup.fill();
  ASSERT_EQ(images.size(), 4u);
  fs::remove(written);
  write(kWaiting);
  // The writer saves again at once, without waiting (an autosave): its later
  // call waits for the earlier one, so the later text is what stays.
  constexpr int kLater = 100004;
  app.send({{"id", kLater},
            {"invoke", "plugin:fs|write_file"},
            {"window", writer},
            {"args", {{"path", written.string()}}},
            {"bytes", quorlin::encoding::base64_encode("BBBB")}});
  // Another window's call is answered while the write waits.
  app.send(call(kOther, "plugin:app|version", "main", json::object()));
  std::vector<int> order;
  while (order.empty() || order.back() != kOther) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line) << "the application ended";
    if (is_answer(*line)) order.push_back((*line)["id"].get<int>());
  }
  EXPECT_EQ(order, std::vector<int>{kOther}) << "the write was answered before room came";
  for (int rid : images) {
    EXPECT_EQ(app.call("plugin:resources|close", {{"rid", rid}}, holder)["ok"], true);
  }
  // Its answer may have come while the images were closed.
  auto is_waited = [&](const auto& line) { return line.contains("id") && line["id"] == kWaiting; };
  ordered_json waited;
  for (const auto& line : app.seen()) {
    if (is_waited(line)) waited = line;
  }
  if (waited.is_null()) waited = app.read_until(is_waited);
  EXPECT_EQ(waited.value("ok", false), true) << waited.dump().substr(0, 300);
  auto is_later = [&](const auto& line) { return line.contains("id") && line["id"] == kLater; };
  if (std::none_of(app.seen().begin(), app.seen().end(), is_later)) (void)app.read_until(is_later);
  const auto& seen = app.seen();
  const auto later = std::find_if(seen.begin(), seen.end(), is_later);
  EXPECT_EQ(later->value("ok", false), true) << later->dump();
  EXPECT_LT(std::find_if(seen.begin(), seen.end(), is_waited), later)
      << "the later save was answered before the earlier one";
  EXPECT_TRUE(quorlin::test_support::read_all(written) == "BBBB") << "the earlier save overwrote the later one";
  EXPECT_EQ(app.finish(), 0);
}

// A window whose page holds most of the page memory sends a 2 MiB write,
// which waits for room, and a later save behind it; then its page goes (it
// reloads, or its web process ends and it loads again). The going waits for
// neither: it is handled in its place and lets go of what the gone page
// held, so the held write is then served, and the later save after it (the
// file ends with the save). Another window's call sent after the going is
// answered too. (Were the going to wait for the held write, which waits for
// the room the going gives back, every window would wait until the write
// was refused.)
TEST(HeadlessFlood, APagesGoingWaitsForNoneOfItsHeldCallsWhichStillRunInOrder) {
  for (const char* action : {"reload", "crash"}) {
    SCOPED_TRACE(action);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const fs::path data = app.root() / "data";
    fs::create_directories(data);
    const fs::path written = data / "written.bin";
    const std::string holder = open_windows(app, 1)[0];
    ASSERT_EQ(fill_page_memory(app, data, holder).size(), 4u);
    constexpr int kWaiting = 100001, kLater = 100002, kOther = 100003;
    auto write = [&](int id, const std::string& bytes) {
      app.send({{"id", id},
                {"invoke", "plugin:fs|write_file"},
                {"window", holder},
                {"args", {{"path", written.string()}}},
                {"bytes", quorlin::encoding::base64_encode(bytes)}});
    };
    write(kWaiting, std::string(2 * kMiB, 'w'));
    write(kLater, "BBBB");
    app.send({{"page", {{"window", holder}, {"action", action}}}});
    app.send(call(kOther, "plugin:app|version", "main", json::object()));
    std::vector<std::string> order;
    std::map<int, ordered_json> answers;
    while (answers.size() < 3) {
      auto line = app.read_written_line();
      ASSERT_TRUE(line) << "the application ended";
      if (line->contains("page")) {
        EXPECT_EQ((*line)["page"], action) << line->dump();
        order.push_back("going");
      } else if (is_answer(*line)) {
        answers[(*line)["id"].get<int>()] = *line;
        order.push_back(std::to_string((*line)["id"].get<int>()));
      }
    }
    for (const auto& [id, answer] : answers) EXPECT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 300);
    const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    // The held write is served only with the room the gone page's images
    // gave back as it went, so its being answered ok shows the going waited
    // for none of it (a going that waited for it would have held it until
    // its refusal). The going's own line is written once the going is
    // done, which may come just after the write's answer.
    EXPECT_LT(at("going"), static_cast<std::ptrdiff_t>(order.size())) << "the going was never reported";
    EXPECT_LT(at(std::to_string(kWaiting)), at(std::to_string(kLater))) << "the later save came first";
    EXPECT_TRUE(quorlin::test_support::read_all(written) == "BBBB") << "the earlier write overwrote the later save";
    EXPECT_EQ(app.finish(), 0);
  }
}

// A page's SQL calls held behind its own write that waits for memory (the
// holder window has it) are its document's, also when they are handed over
// after its document went: the INSERT sent before the reload, navigation,
// crash or close runs on the gone document's connection, in order after
// the write, is answered ok, and its row is in the file. Beside it, the new
// document's own INSERT sent after the going never reaches that connection:
// "not loaded" until it loads the database itself (the closed window's
// label has no page to load it).
TEST(HeadlessFlood, SqlCallsHeldBehindAWaitingWriteRunOnTheirGoneDocumentsConnection) {
  using quorlin::test_support::answer_of;
  using quorlin::test_support::send_call;
  for (const char* way : {"reload", "navigate", "crash", "close"}) {
    SCOPED_TRACE(way);
    const bool closes = std::string(way) == "close";
    WriterBesideHolder w;
    const json db = "sqlite:notes.db";
    const std::string& writer = w.writer;
    ASSERT_EQ(w.app.call("plugin:sql|load", {{"db", db}}, writer)["ok"], true);
    ASSERT_EQ(w.app.call("plugin:sql|execute", {{"db", db}, {"query", "CREATE TABLE t (n INTEGER)"}}, writer)["ok"],
              true);
    const std::vector<int> images = w.fill();
    ASSERT_EQ(images.size(), 4u);
    constexpr int kWaiting = 300001, kBefore = 300002, kAfter = 300003;
    w.app.send_text(write_line(kWaiting, writer, w.written, std::string(2 * kMiB, 'w')) + "\n");
    send_call(w.app, kBefore, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {1}}}, writer);
    if (closes) {
      w.app.send({{"window_event", {{"window", writer}, {"event", "close_requested"}}}});
    } else if (std::string(way) == "navigate") {
      w.app.send({{"page", {{"window", writer}, {"action", "navigate"}, {"url", "/notes/9"}}}});
    } else {
      w.app.send({{"page", {{"window", writer}, {"action", way}}}});
    }
    send_call(w.app, kAfter, "execute", {{"db", db}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {2}}}, writer);
    auto went = w.app.read_until([](const auto& line) { return line.contains("page") || line.contains("window_event"); });
    ASSERT_FALSE(went.is_null()) << "the application ended";
    EXPECT_FALSE(went.contains("error")) << went.dump();
    for (int rid : images) EXPECT_EQ(w.app.call("plugin:resources|close", {{"rid", rid}}, w.holder)["ok"], true);
    const json written = answer_of(w.app, kWaiting), before = answer_of(w.app, kBefore), after = answer_of(w.app, kAfter);
    EXPECT_EQ(written.value("ok", false), true) << written.dump().substr(0, 300);
    EXPECT_EQ(before, json({{"id", kBefore}, {"ok", true}, {"value", {1, 1}}})) << before.dump();
    EXPECT_EQ(after, json({{"id", kAfter}, {"ok", false}, {"error", "database sqlite:notes.db not loaded"}}))
        << after.dump();
    if (!closes) {
      // The new document loads the file anew and writes on its own connection.
      ASSERT_EQ(w.app.call("plugin:sql|load", {{"db", db}}, writer)["ok"], true);
      auto own = w.app.call("plugin:sql|execute", {{"db", db}, {"query", "INSERT INTO t VALUES (3)"}}, writer);
      EXPECT_EQ(own["ok"], true) << own.dump();
    }
    EXPECT_EQ(w.app.finish(), 0);
    EXPECT_EQ(quorlin::test_support::rows_in_file(w.data / "notes.db"), closes ? json({1}) : json({1, 3}));
  }
}

// One window holds most of the page memory; 40 other windows each read a
// 2 MiB file, which waits for room: more waiting calls than the pool the
// lanes run on has threads. Another window's small write is answered while
// they all wait, before any of them: what waits holds none of the threads
// other pages' calls need. Once the holder closes its images, every read is
// served, in full.
TEST(HeadlessFlood, CallsWaitingForMemoryHoldNoThreadThatOtherPagesCallsNeed) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path two = data / "two.bin";
  std::ofstream(two, std::ios::binary) << std::string(2 * kMiB, 'r');
  constexpr int kReaders = 40;
  const std::vector<std::string> labels = open_windows(app, kReaders + 1);
  const std::string& holder = labels[kReaders];
  const std::vector<int> images = fill_page_memory(app, data, holder);
  ASSERT_EQ(images.size(), 4u);
  std::string lines;
  for (int i = 0; i < kReaders; ++i) {
    lines += call(1000 + i, "plugin:fs|read_file", labels[i], {{"path", two.string()}}).dump() + "\n";
  }
  lines += json{{"id", 1},
                {"invoke", "plugin:fs|write_file"},
                {"window", "main"},
                {"args", {{"path", (data / "small.txt").string()}}},
                {"bytes", quorlin::encoding::base64_encode(std::string(1024, 's'))}}
               .dump();
  app.send_text(lines);
  const auto small = app.read_until([](const ordered_json& line) { return is_answer(line); });
  ASSERT_FALSE(small.is_null()) << "the application ended";
  EXPECT_EQ(small["id"], 1) << "a read was answered before the small write: " << small.dump().substr(0, 300);
  EXPECT_EQ(small.value("ok", false), true) << small.dump();
  for (int rid : images) EXPECT_EQ(app.call("plugin:resources|close", {{"rid", rid}}, holder)["ok"], true);
  std::set<int> done;
  for (const auto& line : app.seen()) {
    if (is_answer(line) && line["id"].get<int>() >= 1000 && !line.contains("more")) done.insert(line["id"].get<int>());
  }
  while (done.size() < static_cast<std::size_t>(kReaders)) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    EXPECT_EQ(line.value("ok", false), true) << line.dump().substr(0, 300);
    if (!line.contains("more")) done.insert(line["id"].get<int>());
  }
  EXPECT_EQ(app.finish(), 0);
}

// A window sends a flood of calls that ends in writes of more than a
// request line's small size (1.1 MiB each); the main window's call, sent
// right after them, is answered in its turn: before the writes, which wait
// behind their window's flood, and before most of the flood. The writes are
// then written exact.
TEST(HeadlessFlood, AFloodEndingInLargeWritesLeavesAnotherWindowsCallInItsTurn) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::string flooding = open_windows(app, 1)[0];
  constexpr int kFlood = 24000;
  const std::string first = quorlin::test_support::noise(kMiB + kMiB / 10);
  const std::string second = first.substr(0, kMiB + 1000);
  const fs::path first_file = data / "first.bin", second_file = data / "second.bin";
  std::string text;
  for (int i = 0; i < kFlood; ++i) text += call(100000 + i, "plugin:app|version", flooding, json::object()).dump() + "\n";
  for (const auto& [id, file, bytes] : {std::tuple{1, first_file, &first}, std::tuple{2, second_file, &second}}) {
    text += json{{"id", id},
                 {"invoke", "plugin:fs|write_file"},
                 {"window", flooding},
                 {"args", {{"path", file.string()}}},
                 {"bytes", quorlin::encoding::base64_encode(*bytes)}}
                .dump() +
            "\n";
  }
  text += call(3, "plugin:app|version", "main", json::object()).dump();
  std::thread writer([&] { app.send_text(text); });
  std::vector<int> order;  // the ids of the answers below 100000, as they came
  std::map<int, ordered_json> answers;
  std::size_t flood_before = 0, flood = 0;
  while (answers.size() < 3 || flood < static_cast<std::size_t>(kFlood)) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    const int id = line["id"].get<int>();
    if (id >= 100000) {
      EXPECT_EQ(line.value("ok", false), true) << line.dump();
      ++flood;
      continue;
    }
    if (id == 3) flood_before = flood;
    order.push_back(id);
    answers[id] = line;
  }
  writer.join();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2})) << "the main window's call waited behind the writes";
  EXPECT_LT(flood_before, static_cast<std::size_t>(kFlood / 2)) << "the main window's call waited behind the flood";
  for (int id : {1, 2, 3}) EXPECT_EQ(answers[id].value("ok", false), true) << answers[id].dump();
  std::ifstream in1(first_file, std::ios::binary), in2(second_file, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in1), {}) == first);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in2), {}) == second);
  EXPECT_EQ(app.finish(), 0);
}

// A window's page navigates to an address of the application's own origin
// 30 MB long (honest: a state kept in the query). Its calls are admitted as
// its own page's, each one without reading the address again: 100 of them
// are answered ok, and another window's call sent after them is answered
// before the last of them. The address is the document's: after a
// navigation to a long address of another origin its calls are refused,
// and after one back to a short own address admitted again.
TEST(HeadlessFlood, APageAtALongAddressIsAdmittedPerDocumentAndHoldsNobody) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::string window = open_windows(app, 1)[0];
  auto navigate = [&](const std::string& url) {
    app.send({{"page", {{"window", window}, {"action", "navigate"}, {"url", url}}}});
    auto done = app.read_until([](const ordered_json& l) { return l.contains("page") || l.contains("error"); });
    ASSERT_EQ(done.value("page", std::string()), "navigate") << done.dump().substr(0, 300);
  };
  navigate("https://quorlin-app.localhost/index.html?state=" + std::string(30'000'000, 'a'));
  constexpr int kCalls = 100;
  std::string text;
  for (int i = 0; i < kCalls; ++i) text += call(1000 + i, "plugin:app|version", window, json::object()).dump() + "\n";
  text += call(1, "plugin:app|version", "main", json::object()).dump();
  app.send_text(text);
  int own_before = -1, own = 0;
  while (own < kCalls || own_before < 0) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    EXPECT_EQ(line.value("ok", false), true) << line.dump().substr(0, 300);
    if (line["id"] == 1) {
      own_before = own;
    } else {
      ++own;
    }
  }
  EXPECT_LT(own_before, kCalls) << "the other window's call waited behind the long address's calls";
  // A navigation from the long address resolves against it.
  navigate("?state=short");
  EXPECT_EQ(app.call_request(call(4, "plugin:app|version", window, json::object()))["ok"], true);
  app.send({{"windows", true}});
  const auto shown = app.wait_for("windows");
  ASSERT_TRUE(shown["windows"].is_array());
  EXPECT_EQ(shown["windows"].back()["url"], "https://quorlin-app.localhost/index.html?state=short") << shown.dump();

  // The hostile use: another origin's long address is not the application's.
  navigate("https://example.com/?state=" + std::string(1'000'000, 'a'));
  auto refused = app.call_request(call(2, "plugin:app|version", window, json::object()));
  EXPECT_EQ(refused["error"], "Command plugin:app|version not allowed by ACL") << refused.dump();
  navigate("https://quorlin-app.localhost/index.html");
  EXPECT_EQ(app.call_request(call(3, "plugin:app|version", window, json::object()))["ok"], true);
  EXPECT_EQ(app.finish(), 0);
}

// One window holds nearly the whole budget; another window's 1 MiB write
// waits for room. Behind it come the same window's save of the same file
// with its label written with an escape, which waits for the write, so that
// the file ends with the later save, and a `settle`, which waits for both.
// The honest use beside it: another window's call sent behind them all is
// answered while the write waits.
TEST(HeadlessFlood, AWindowsLinesBehindItsWaitingWriteKeepTheirOrderHoweverItsLabelIsSpelled) {
  WriterBesideHolder setup;
  HeadlessProcess& app = setup.app;
  const fs::path& written = setup.written;
  const std::string &holder = setup.holder, &writer = setup.writer;
  const std::vector<int> images = setup.fill();
  ASSERT_EQ(images.size(), 4u);
  constexpr int kWaiting = 100001, kSave = 100002, kOther = 100003, kAfter = 100004;
  app.send_text(write_line(kWaiting, writer, written, std::string(kMiB, 'w')));
  app.send_text(write_line(kSave, writer, written, "BBBB", true));
  app.send(call(kOther, "plugin:app|version", "main", json::object()));
  std::vector<ordered_json> lines;
  while (lines.empty() || lines.back().value("id", 0) != kOther) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line) << "the application ended";
    lines.push_back(*line);
  }
  for (const auto& line : lines) {
    ASSERT_NE(line.value("id", 0), kWaiting) << line.dump().substr(0, 300) << ": answered before room came";
    ASSERT_NE(line.value("id", 0), kSave) << line.dump().substr(0, 300) << ": answered before the waiting write";
  }
  // Room comes once the images are closed, sent before the `settle` (which
  // would wait for the write, and it for the closes).
  for (std::size_t i = 0; i < images.size(); ++i) {
    app.send(call(200 + static_cast<int>(i), "plugin:resources|close", holder, {{"rid", images[i]}}));
  }
  app.send({{"windows", true}});
  app.send({{"settle", true}});
  app.send(call(kAfter, "plugin:app|version", "main", json::object()));
  std::map<std::string, std::size_t> at;  // where each line of interest came
  while (!at.contains("after")) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line) << "the application ended";
    const std::size_t index = lines.size();
    lines.push_back(*line);
    if (line->contains("windows")) at["windows"] = index;
    if (line->contains("settled")) at["settled"] = index;
    if (line->value("id", 0) == kWaiting) at["waiting"] = index;
    if (line->value("id", 0) == kSave) at["save"] = index;
    if (line->value("id", 0) == kAfter) at["after"] = index;
  }
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(lines[at["waiting"]].value("ok", false), true) << lines[at["waiting"]].dump().substr(0, 300);
  EXPECT_EQ(lines[at["save"]].value("ok", false), true) << lines[at["save"]].dump().substr(0, 300);
  EXPECT_LT(at["waiting"], at["save"]) << "the escaped save was answered before the earlier write";
  EXPECT_LT(at["windows"], at["settled"]);
  EXPECT_LT(at["waiting"], at["settled"]) << "a line that is not a call was handled before the waiting write";
  EXPECT_LT(at["save"], at["settled"]) << "a line that is not a call was handled before the waiting write";
  EXPECT_TRUE(quorlin::test_support::read_all(written) == "BBBB") << "the earlier write overwrote the later save";
  EXPECT_EQ(app.finish(), 0);
}

// Writes wait for room held by another window: one window's 2 MiB write
// with its later save behind it, and another window's 2 MiB write. A window
// event (on the waiting window itself), a listing of the windows and a step
// of the clock sent behind them, and another window's call, are answered
// while the writes wait, before the holder lets go: lines that are not calls
// wait for no call that waits for memory. Once the holder closes its images
// the writes are made, the waiting window's save after its write (the file
// ends with the save). The honest use beside it: a `settle` sent behind the
// closes still waits for the writes.
TEST(HeadlessFlood, LinesThatAreNotCallsWaitForNoWriteWaitingForMemory) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path one = data / "one.bin", two = data / "two.bin";
  const std::vector<std::string> labels = open_windows(app, 3);
  const std::string &holder = labels[0], &writer = labels[1], &second = labels[2];
  const std::vector<int> images = fill_page_memory(app, data, holder);
  ASSERT_EQ(images.size(), 4u);
  constexpr int kWrite = 100001, kSave = 100002, kSecond = 100003, kOther = 100004;
  std::string batch = write_line(kWrite, writer, one, std::string(2 * kMiB, 'w')) + "\n" +
                      write_line(kSave, writer, one, "BBBB") + "\n" +
                      write_line(kSecond, second, two, std::string(2 * kMiB, 'v')) + "\n";
  for (const json& line : {json{{"window_event", {{"window", writer}, {"event", "focused"}, {"focused", true}}}},
                           json{{"windows", true}}, json{{"advance_ms", 1}},
                           call(kOther, "plugin:app|version", "main", json::object())}) {
    batch += line.dump() + "\n";
  }
  batch.pop_back();
  app.send_text(batch);
  std::vector<std::string> order;  // what was answered, in order
  auto note = [&](const ordered_json& line) {
    for (const char* key : {"window_event", "windows", "advanced_ms", "settled"}) {
      if (line.contains(key)) order.push_back(key);
    }
    if (is_answer(line)) order.push_back(std::to_string(line["id"].get<int>()));
  };
  const auto answered = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) != order.end(); };
  const std::vector<std::string> before_room = {"window_event", "windows", "advanced_ms", std::to_string(kOther)};
  while (!std::all_of(before_room.begin(), before_room.end(), answered)) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line) << "the application ended";
    note(*line);
  }
  for (const int waiting : {kWrite, kSave, kSecond}) {
    EXPECT_EQ(std::count(order.begin(), order.end(), std::to_string(waiting)), 0)
        << waiting << " was answered before the holder let go: the lines waited for it";
  }
  // Room comes: the holder closes its images; a settle behind the closes.
  batch.clear();
  for (std::size_t i = 0; i < images.size(); ++i) {
    batch += call(200 + static_cast<int>(i), "plugin:resources|close", holder, {{"rid", images[i]}}).dump() + "\n";
  }
  app.send_text(batch + json{{"settle", true}}.dump());
  std::map<int, ordered_json> answers;
  while (!answered("settled")) {
    auto line = app.read_until([](const ordered_json&) { return true; });
    ASSERT_FALSE(line.is_null()) << "the application ended";
    note(line);
    if (is_answer(line)) answers[line["id"].get<int>()] = line;
  }
  const auto at = [&](int id) { return std::find(order.begin(), order.end(), std::to_string(id)) - order.begin(); };
  const auto settled = std::find(order.begin(), order.end(), "settled") - order.begin();
  for (const int id : {kWrite, kSave, kSecond, 200, 201, 202, 203}) {
    ASSERT_TRUE(answers.contains(id)) << id << " was not answered before the settle";
    EXPECT_EQ(answers[id].value("ok", false), true) << answers[id].dump().substr(0, 300);
    EXPECT_LT(at(id), settled) << id << ": the settle did not wait for it";
  }
  EXPECT_LT(at(kWrite), at(kSave)) << "the window's save was answered before its earlier write";
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(quorlin::test_support::read_all(one) == "BBBB") << "the earlier write overwrote the later save";
  EXPECT_TRUE(quorlin::test_support::read_all(two) == std::string(2 * kMiB, 'v'));
}

// The program ends by itself while writes wait for room: its last window is
// closed (the write waits for room that window's own images hold, its save
// behind it), or another window asks it to exit, with room coming (the
// holder closes an image just before) or not. Every call is answered before
// the program ends: the waiting write is made when room comes (the closed
// window's images are let go), and its save after it; a write for which no
// room comes is refused with the budget's text. The `exit` line comes when
// the exit is asked, before them.
TEST(HeadlessFlood, AnExitAnswersEveryWriteWaitingForMemoryBeforeTheEnd) {
  enum class End { kLastWindowClosed, kExitWithRoom, kExitWithoutRoom };
  for (const End end : {End::kLastWindowClosed, End::kExitWithRoom, End::kExitWithoutRoom}) {
    SCOPED_TRACE(static_cast<int>(end));
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const fs::path data = app.root() / "data";
    fs::create_directories(data);
    const fs::path written = data / "written.bin";
    // The last window holds the room itself; else a window of its own does.
    const bool last = end == End::kLastWindowClosed;
    const std::vector<std::string> labels = last ? std::vector<std::string>{"main"} : open_windows(app, 2);
    const std::string& holder = labels[0];
    const std::string& writer = last ? labels[0] : labels[1];
    const std::vector<int> images = fill_page_memory(app, data, holder);
    ASSERT_EQ(images.size(), 4u);
    constexpr int kWrite = 100001, kSave = 100002, kClose = 100003, kExit = 100004;
    std::string batch = write_line(kWrite, writer, written, std::string(2 * kMiB, 'w')) + "\n";
    std::set<int> expected = {kWrite};
    if (last) {
      batch += write_line(kSave, writer, written, "BBBB") + "\n";
      batch += json{{"window_event", {{"window", holder}, {"event", "close_requested"}}}}.dump();
      expected.insert(kSave);
    } else {
      if (end == End::kExitWithRoom) {
        batch += call(kClose, "plugin:resources|close", holder, {{"rid", images[0]}}).dump() + "\n";
        expected.insert(kClose);
      }
      batch += call(kExit, "plugin:process|exit", "main", json::object()).dump();
      expected.insert(kExit);
    }
    app.send_text(batch);
    // The process ends by itself, its input left open.
    (void)app.read_until([](const ordered_json&) { return false; });
    int status = 0;
    ASSERT_EQ(::waitpid(app.pid(), &status, 0), app.pid());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::map<int, ordered_json> answers;
    std::vector<std::string> order;
    for (const auto& line : app.seen()) {
      if (line.contains("exit")) order.push_back("exit");
      if (!is_answer(line) || line["id"].get<int>() < 100000) continue;
      EXPECT_FALSE(answers.contains(line["id"].get<int>())) << "answered twice: " << line.dump().substr(0, 300);
      answers[line["id"].get<int>()] = line;
      order.push_back(std::to_string(line["id"].get<int>()));
    }
    ASSERT_EQ(std::count(order.begin(), order.end(), "exit"), 1);
    for (const int id : expected) ASSERT_TRUE(answers.contains(id)) << id << " was never answered";
    const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    if (end != End::kExitWithRoom) {
      // Still waiting when the exit came (with room, it may have been made before).
      EXPECT_LT(at("exit"), at(std::to_string(kWrite))) << "the exit line came after the waiting write's answer";
    }
    const std::string content = quorlin::test_support::read_all(written);
    if (end == End::kExitWithoutRoom) {
      EXPECT_TRUE(answers[kWrite].value("error", std::string()).starts_with(
          "the byte body of plugin:fs|write_file needs "))
          << answers[kWrite].dump().substr(0, 300);
      EXPECT_FALSE(fs::exists(written)) << "a refused write was made";
      continue;
    }
    for (const int id : expected) EXPECT_EQ(answers[id].value("ok", false), true) << answers[id].dump().substr(0, 300);
    if (last) {
      EXPECT_LT(at(std::to_string(kWrite)), at(std::to_string(kSave)));
      EXPECT_TRUE(content == "BBBB") << "the save behind the waiting write was not made last (" << content.size()
                                     << " bytes)";
    } else {
      EXPECT_TRUE(content == std::string(2 * kMiB, 'w')) << content.size() << " bytes";
    }
  }
}

// The input ends while a window's write waits for room (the memory stays
// held): every call is still answered before the program ends, the waiting
// one served or refused with the budget's text, and the window's later
// write behind it made. The honest use beside it: another window's call
// sent behind them is answered at once.
TEST(HeadlessFlood, InputThatEndsWhileAWriteWaitsStillGetsEveryCallAnswered) {
  WriterBesideHolder setup;
  HeadlessProcess& app = setup.app;
  const fs::path& written = setup.written;
  const std::string& writer = setup.writer;
  ASSERT_EQ(setup.fill().size(), 4u);
  constexpr int kWaiting = 100001, kLater = 100002, kOther = 100003;
  app.send_text(write_line(kWaiting, writer, written, std::string(kMiB, 'w')));
  app.send_text(write_line(kLater, writer, written, "BBBB"));
  app.send(call(kOther, "plugin:app|version", "main", json::object()));
  const auto other = app.read_until([](const ordered_json& line) { return line.value("id", 0) == kOther; });
  EXPECT_EQ(other.value("ok", false), true) << other.dump();
  EXPECT_EQ(app.finish(), 0);
  std::map<int, ordered_json> answers;
  for (const auto& line : app.seen()) {
    if (is_answer(line)) answers[line["id"].get<int>()] = line;
  }
  ASSERT_TRUE(answers.contains(kWaiting)) << "the waiting write was never answered";
  const ordered_json& waiting = answers[kWaiting];
  if (waiting.value("ok", false) != true) {
    EXPECT_TRUE(waiting.value("error", std::string()).starts_with("the byte body of plugin:fs|write_file needs "))
        << waiting.dump();
  }
  ASSERT_TRUE(answers.contains(kLater)) << "the later write was never answered";
  EXPECT_EQ(answers[kLater].value("ok", false), true) << answers[kLater].dump();
  EXPECT_TRUE(quorlin::test_support::read_all(written) == "BBBB") << "the later write was not made last";
}

// The page memory is full and never given back (a window's images fill it).
// Four windows each send a 2 MiB write at once, each with a small call right
// behind it, while a fifth window makes a small call every 100 ms. Each
// write is refused with the budget's text within the documented bound (20 s
// in all) of being sent, wherever it waits in the queue (not one bound after
// another), and its window's small call is answered right after it; the
// fifth window's calls are all answered. The honest use beside it: a write
// whose room comes within the bound (the images closed a while after it was
// sent) is made.
TEST(HeadlessFlood, WritesWaitingForMemoryAreEachAnsweredWithinTheBoundOfBeingSent) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = std::chrono::seconds(20);
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::vector<std::string> labels = open_windows(app, 5);  // the holder and four writers
  const std::string& holder = labels[0];
  const std::vector<int> images = fill_page_memory(app, data, holder);
  ASSERT_EQ(images.size(), 4u);
  constexpr int kWriters = 4, kWrite = 100000, kNext = 100100, kFifth = 200000, kHonest = 100200;
  std::mutex send_mu;
  auto send = [&](const std::string& text) {
    std::lock_guard lock(send_mu);
    app.send_text(text);
  };
  std::string batch;
  for (int i = 1; i <= kWriters; ++i) {
    const std::string& writer = labels[static_cast<std::size_t>(i)];
    batch += write_line(kWrite + i, writer, data / ("w" + std::to_string(i)), std::string(2 * kMiB, 'w')) + "\n";
    batch += call(kNext + i, "plugin:app|version", writer, json::object()).dump() + "\n";
  }
  batch.pop_back();
  const auto sent = Clock::now();
  send(batch);
  // The fifth window's calls, every 100 ms until the test has its answers.
  std::atomic<bool> stop{false};
  std::atomic<int> fifth_sent{0};
  std::thread fifth([&] {
    for (int step = 0; !stop; ++step) {
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(100) * step);
      send(call(kFifth + step, "plugin:app|version", "main", json::object()).dump());
      ++fifth_sent;
    }
  });
  // Stopped and joined however the test ends.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, fifth};
  std::map<int, std::pair<Clock::time_point, ordered_json>> answers;
  std::vector<int> order;  // the writers' answers and the fifth window's, as they came
  int fifth_answered = 0;
  auto read_answer = [&] {
    auto line = app.read_until(is_answer);
    if (line.is_null()) return false;
    const int id = line["id"].get<int>();
    if (id >= kFifth) {
      EXPECT_EQ(line.value("ok", false), true) << line.dump();
      ++fifth_answered;
    } else {
      answers[id] = {Clock::now(), line};
    }
    order.push_back(id);
    return true;
  };
  auto answered = [&](int id) { return answers.contains(id); };
  auto writers_answered = [&] {
    for (int i = 1; i <= kWriters; ++i) {
      if (!answered(kWrite + i) || !answered(kNext + i)) return false;
    }
    return true;
  };
  while (!writers_answered()) ASSERT_TRUE(read_answer()) << "the application ended";
  for (int i = 1; i <= kWriters; ++i) {
    SCOPED_TRACE(i);
    const auto& [write_at, write] = answers[kWrite + i];
    EXPECT_TRUE(write.value("error", std::string()).starts_with(
        "the byte body of plugin:fs|write_file needs 2097152 more bytes of memory than pages may hold at once ("))
        << write.dump().substr(0, 300);
    EXPECT_LT(write_at - sent, kBound + std::chrono::seconds(1)) << "refused one bound after another";
    EXPECT_FALSE(fs::exists(data / ("w" + std::to_string(i))));
    // The window's next call: answered ok after its write, and before the
    // fifth window had more than a few of its calls answered meanwhile.
    EXPECT_EQ(answers[kNext + i].second.value("ok", false), true) << answers[kNext + i].second.dump();
    const auto at = [&](int id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(at(kWrite + i), at(kNext + i));
    const auto fifth_between = std::count_if(order.begin() + at(kWrite + i), order.begin() + at(kNext + i),
                                             [&](int id) { return id >= kFifth; });
    EXPECT_LE(fifth_between, 5) << "the window's next call waited long after its write was refused";
  }
  EXPECT_GT(fifth_answered, 0);

  // The honest use: a write whose room comes (the images closed a second
  // and a half after it was sent) is made.
  const std::string honest(2 * kMiB, 'h');
  send(write_line(kHonest, labels[1], data / "honest", honest));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int kClose = kHonest + 1;
  for (std::size_t i = 0; i < images.size(); ++i) {
    send(call(kClose + static_cast<int>(i), "plugin:resources|close", holder, {{"rid", images[i]}}).dump());
  }
  while (!answered(kHonest)) ASSERT_TRUE(read_answer()) << "the application ended";
  EXPECT_EQ(answers[kHonest].second.value("ok", false), true) << answers[kHonest].second.dump().substr(0, 300);
  stop = true;
  fifth.join();
  while (fifth_answered < fifth_sent || !answered(kClose + static_cast<int>(images.size()) - 1)) {
    ASSERT_TRUE(read_answer()) << "the application ended";
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(quorlin::test_support::read_all(data / "honest") == honest);
}

// Many windows' writes wait for room at once, their base64 text more than
// may wait in memory together (134217728 bytes): four 20 MiB bodies wait
// there, the fifth waits on disk, in an unlinked file of the program's own
// in $TMPDIR; once room comes every one is written exact, and no file is
// left open. Where nothing can be written there ($TMPDIR gone), the fifth
// is refused at once, naming the reason, and the four are still written;
// each window's later call is answered either way.
TEST(HeadlessFlood, LargeBodiesPastWhatMayWaitInMemoryWaitOnDiskOrAreRefusedWithTheReason) {
  constexpr int kWriters = 5, kWrite = 100000, kNext = 100100, kClose = 100200;
  constexpr std::size_t kBody = 20 * kMiB;
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "a temporary directory" : "a temporary directory gone");
    const fs::path tmp = fs::temp_directory_path() / ("quorlin-flood-tmp-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN, {}, {}, {"TMPDIR=" + tmp.string()});
    // The program's open files in `tmp` (an unlinked file still names it).
    auto waiting_on_disk = [&] {
      int n = 0;
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", app.pid()), ec)) {
        n += fs::read_symlink(fd.path(), ec).string().starts_with(tmp.string() + "/");
      }
      return n;
    };
    const fs::path data = app.root() / "data";
    fs::create_directories(data);
    const std::vector<std::string> labels = open_windows(app, 1 + kWriters);
    const std::vector<int> images = fill_page_memory(app, data, labels[0]);
    ASSERT_EQ(images.size(), 4u);
    if (!usable) fs::remove(tmp);
    auto content = [&](int i) { return std::string(kBody, static_cast<char>('a' + i)); };
    std::string batch;
    for (int i = 1; i <= kWriters; ++i) {
      const std::string& writer = labels[static_cast<std::size_t>(i)];
      batch += write_line(kWrite + i, writer, data / ("w" + std::to_string(i)), content(i)) + "\n";
      batch += call(kNext + i, "plugin:app|version", writer, json::object()).dump() + "\n";
    }
    batch.pop_back();
    app.send_text(batch);
    std::string().swap(batch);
    std::map<int, ordered_json> answers;
    auto read_answer = [&] {
      auto line = app.read_until(is_answer);
      if (!line.is_null()) answers[line["id"].get<int>()] = line;
      return !line.is_null();
    };
    if (usable) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (waiting_on_disk() < 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(waiting_on_disk(), 1);
    } else {
      // The refusal comes at once, before any room.
      ASSERT_TRUE(read_answer()) << "the application ended";
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers.begin()->second.value("error", std::string()),
                fmt::format("the byte body of plugin:fs|write_file could not be kept in {} while it waits: "
                            "No such file or directory",
                            tmp.string()))
          << answers.begin()->second.dump().substr(0, 300);
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
      app.send(call(kClose + static_cast<int>(i), "plugin:resources|close", labels[0], {{"rid", images[i]}}));
    }
    auto all_answered = [&] {
      for (int i = 1; i <= kWriters; ++i) {
        if (!answers.contains(kWrite + i) || !answers.contains(kNext + i)) return false;
      }
      return answers.contains(kClose + static_cast<int>(images.size()) - 1);
    };
    while (!all_answered()) ASSERT_TRUE(read_answer()) << "the application ended";
    int refused = 0;
    for (int i = 1; i <= kWriters; ++i) {
      SCOPED_TRACE(i);
      const ordered_json& write = answers[kWrite + i];
      EXPECT_EQ(answers[kNext + i].value("ok", false), true) << answers[kNext + i].dump();
      const fs::path written = data / ("w" + std::to_string(i));
      if (write.value("ok", false)) {
        EXPECT_TRUE(quorlin::test_support::read_all(written) == content(i)) << "not written exact";
      } else {
        ++refused;
        EXPECT_FALSE(usable) << write.dump().substr(0, 300);
        EXPECT_FALSE(fs::exists(written));
      }
    }
    EXPECT_EQ(refused, usable ? 0 : 1);
    EXPECT_EQ(waiting_on_disk(), 0) << "a body's file stays open";
    EXPECT_EQ(app.finish(), 0);
    fs::remove_all(tmp);
  }
}

// A read-back whose room comes while memory comes and goes is served, not
// refused: a window holds 200 MiB of pictures; another saves a 32 MiB
// document and reads it back, the read's room (twice the file) not there
// yet; a third saves 2 MiB documents one after another all along, so memory
// is given back and taken again every fraction of a second; 7 s after the
// read was sent (more than a wait in which nothing moves), two pictures are
// closed. The read is answered with the document's bytes, every save ok.
// The hostile uses beside it (memory never given back) are the tests of
// writes refused within their bound above.
TEST(HeadlessFlood, AReadBackWaitsOnWhileMemoryComesAndGoesAndIsServedWhenItsRoomComes) {
  using Clock = std::chrono::steady_clock;
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::vector<std::string> labels = open_windows(app, 3);
  const std::string &holder = labels[0], &reader = labels[1], &saver = labels[2];
  const fs::path picture = data / "picture.png";
  write_black_png(picture, 4096, 3200);  // 50 MiB of pixels
  std::vector<int> pictures;
  for (int i = 0; i < 4; ++i) {
    auto held = app.call("plugin:image|from_path", {{"path", picture.string()}}, holder);
    ASSERT_EQ(held["ok"], true) << held.dump();
    pictures.push_back(held["value"].get<int>());
  }
  std::string document(32 * kMiB, '\0');
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>((i * 7) >> 5);
  const fs::path saved = data / "document.bin";
  app.send_text(write_line(1, reader, saved, document));
  ASSERT_EQ(app.read_until(is_answer).value("ok", false), true) << "the document's save";

  std::mutex send_mu;
  auto send = [&](const std::string& text) {
    std::lock_guard lock(send_mu);
    app.send_text(text);
  };
  constexpr int kRead = 2, kSave = 1000, kClose = 500;
  const std::string save(2 * kMiB, 's');
  const auto sent = Clock::now();
  send(call(kRead, "plugin:fs|read_file", reader, {{"path", saved.string()}}).dump());
  int next_save = kSave;
  send(write_line(next_save, saver, data / "save.bin", save));
  std::thread closer([&] {
    std::this_thread::sleep_until(sent + std::chrono::seconds(7));
    for (int i = 0; i < 2; ++i) {
      send(call(kClose + i, "plugin:resources|close", holder, {{"rid", pictures[static_cast<std::size_t>(i)]}}).dump());
    }
  });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{closer};
  std::string raw, read_back;
  bool read_done = false, read_ok = true, last_save_done = false;
  int saves_ok = 0, closes = 0;
  std::string read_error;
  Clock::duration read_took{};
  while (!read_done || !last_save_done || closes < 2) {
    ASSERT_TRUE(app.read_raw_line(raw)) << "the application ended";
    if (!raw.starts_with("{\"id\":")) continue;
    const ordered_json line = ordered_json::parse(raw);
    const int id = line["id"].get<int>();
    if (id == kRead) {
      if (line.value("ok", false) != true) {
        read_ok = false;
        read_error = line.value("error", std::string());
        read_done = true;
        read_took = Clock::now() - sent;
        continue;
      }
      read_back += quorlin::encoding::base64_decode(line["bytes"].get<std::string>()).value();
      if (!line.contains("more")) {
        read_done = true;
        read_took = Clock::now() - sent;
      }
    } else if (id == next_save) {
      EXPECT_EQ(line.value("ok", false), true) << raw.substr(0, 300);
      saves_ok += line.value("ok", false) ? 1 : 0;
      if (read_done) {
        last_save_done = true;
      } else {
        send(write_line(++next_save, saver, data / "save.bin", save));
      }
    } else if (id >= kClose && id < kClose + 2) {
      EXPECT_EQ(line.value("ok", false), true) << raw.substr(0, 300);
      ++closes;
    }
  }
  EXPECT_TRUE(read_ok) << "refused after " << std::chrono::duration<double>(read_took).count() << " s: " << read_error;
  EXPECT_TRUE(read_back == document) << read_back.size() << " bytes read back";
  EXPECT_GT(saves_ok, 1) << "no memory came and went while the read waited";
  EXPECT_EQ(saves_ok, next_save - kSave + 1);
  closer.join();
  EXPECT_EQ(app.finish(), 0);
}

// One window holds the page memory (images) and 40 windows each have a read
// of 96 KiB waiting for room (more than a page's share of the reserve). A page holding nothing reads a 1 KiB file: it asks room
// for what the read holds, within its share, and is answered ok at once. The
// holding window's small calls are answered while the reads wait: it asks
// its version, and closes each image (what it needs to let go of memory);
// a close whose arguments are past what is left (192 KiB of padding) is
// still refused while the memory is held. Once the images are closed, the
// waiting reads are served, each with its file.
TEST(HeadlessFlood, SmallReadsAndReleasesHaveRoomWhileOneWindowHoldsTheMemory) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path small = data / "small.txt", waiting = data / "waiting.bin";
  std::ofstream(small) << std::string(1024, 'k');
  const std::string waiting_bytes = quorlin::test_support::noise(96 * 1024);
  std::ofstream(waiting, std::ios::binary) << waiting_bytes;
  constexpr int kReaders = 40;
  const std::vector<std::string> labels = open_windows(app, kReaders + 2);
  const std::string &holder = labels[0], &nothing = labels[1];
  const std::vector<int> rids = fill_page_memory(app, data, holder, kFullestRows);

  auto read = app.call("plugin:fs|read_text_file", {{"path", small.string()}}, nothing);
  EXPECT_EQ(read.value("value", std::string()), std::string(1024, 'k')) << read.dump().substr(0, 300);

  // Each reader's version is answered after its read has taken its place.
  std::string lines;
  for (int i = 0; i < kReaders; ++i) {
    const std::string& reader = labels[static_cast<std::size_t>(i + 2)];
    lines += call(100000 + i, "plugin:fs|read_file", reader, {{"path", waiting.string()}}).dump() + "\n" +
             call(200000 + i, "plugin:app|version", reader, json::object()).dump() + "\n";
  }
  lines.pop_back();
  app.send_text(lines);
  std::map<int, ordered_json> reads;
  for (int versions = 0; versions < kReaders;) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    const int id = line["id"].get<int>();
    if (id >= 200000) {
      EXPECT_EQ(line.value("ok", false), true) << line.dump();
      ++versions;
    } else {
      reads[id] = line;
    }
  }

  EXPECT_EQ(app.call("plugin:app|version", json::object(), holder).value("ok", false), true);
  // Refused as its request line: {"id", "error"}.
  app.send(call(300000, "plugin:resources|close", holder, {{"rid", rids[0]}, {"pad", std::string(192 * 1024, 'p')}}));
  auto padded = app.read_until([](const ordered_json& line) { return line.value("id", 0) == 300000; });
  EXPECT_TRUE(padded.value("error", std::string()).starts_with("the arguments of plugin:resources|close needs "))
      << padded.dump().substr(0, 300);
  for (int rid : rids) {
    auto closed = app.call("plugin:resources|close", {{"rid", rid}}, holder);
    EXPECT_EQ(closed.value("ok", false), true) << closed.dump();
  }
  for (const auto& line : app.seen()) {
    if (is_answer(line) && line["id"].get<int>() >= 100000 && line["id"].get<int>() < 200000) {
      reads[line["id"].get<int>()] = line;
    }
  }
  while (reads.size() < static_cast<std::size_t>(kReaders)) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    reads[line["id"].get<int>()] = line;
  }
  const std::string expected = quorlin::encoding::base64_encode(waiting_bytes);
  for (const auto& [id, answer] : reads) {
    ASSERT_EQ(answer.value("ok", false), true) << id << ": " << answer.dump().substr(0, 300);
    EXPECT_TRUE(answer["bytes"] == expected) << id;
  }
  EXPECT_EQ(app.finish(), 0);
}

// An image's room is taken from its header before its pixels are decoded,
// off the main thread: with the memory held, a window's PNG whose header
// names 64 MiB of pixels and whose data is cut short waits for its room
// (decoded first, it would have been refused as broken at once), and
// another window's small image and call, sent after it, are answered while
// it waits. Once room comes the cut one is refused as broken; a whole one
// decodes.
TEST(HeadlessFlood, AnImageTakesItsRoomFromItsHeaderBeforeItIsDecodedOffTheMainThread) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path whole = data / "whole.png", cut = data / "cut.png", little = data / "little.png";
  write_black_png(whole, 4096, 4096);
  write_black_png(little, 64, 64);
  const std::string whole_bytes = quorlin::test_support::read_all(whole);
  std::ofstream(cut, std::ios::binary) << whole_bytes.substr(0, 100);
  auto byte_list = [](const fs::path& file) {
    const std::string bytes = quorlin::test_support::read_all(file);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const std::vector<std::string> windows = open_windows(app, 2);
  const std::vector<int> rids = fill_page_memory(app, data, "main", kFullestRows);

  app.send(call(1001, "plugin:image|from_bytes", windows[0], {{"bytes", byte_list(cut)}}));
  app.send(call(1002, "plugin:image|from_bytes", windows[1], {{"bytes", byte_list(little)}}));
  app.send(call(1003, "plugin:app|version", windows[1], json::object()));
  std::map<int, ordered_json> answers;
  while (answers.size() < 2) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    ASSERT_NE(line["id"], 1001) << "the cut image was answered before room came: " << line.dump();
    answers[line["id"].get<int>()] = line;
  }
  EXPECT_EQ(answers[1002].value("ok", false), true) << answers[1002].dump();
  EXPECT_EQ(answers[1003].value("ok", false), true) << answers[1003].dump();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(app.call("plugin:resources|close", {{"rid", rids[static_cast<std::size_t>(i)]}}).value("ok", false), true);
  }
  auto refused = quorlin::test_support::answer_of(app, 1001);
  EXPECT_TRUE(refused.value("error", std::string()).starts_with("failed to decode the image: ")) << refused.dump();
  auto decoded = app.call("plugin:image|from_path", {{"path", whole.string()}});
  ASSERT_EQ(decoded.value("ok", false), true) << decoded.dump();
  EXPECT_EQ(app.call("plugin:image|size", {{"rid", decoded["value"]}})["value"].dump(),
            R"({"width":4096,"height":4096})");
  EXPECT_EQ(app.finish(), 0);
}

// An image's pixels are answered as bytes, off the main thread, straight
// from the held image: with the page memory full, a window's `rgba` takes
// no room and waits for none (a page's next step on a picture it holds is
// never what the budget's waits stand still on), and comes whole, the
// bytes the PNG was made of; another window's call sent after it is
// answered too.
TEST(HeadlessFlood, AnImagesPixelsAreAnsweredAsBytesFromTheHeldImageWithoutRoomOfTheirOwn) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path picture = data / "picture.png";
  ASSERT_TRUE(quorlin::test_support::write_noise_png(picture, 1024, 1024));  // 4 MiB of pixels
  const std::vector<std::string> windows = open_windows(app, 2);
  auto shown = app.call("plugin:image|from_path", {{"path", picture.string()}}, windows[0]);
  ASSERT_EQ(shown.value("ok", false), true) << shown.dump();
  // 251 MiB held with the picture: a copy of its pixels would find no room.
  const std::vector<int> rids = fill_page_memory(app, data, "main", 3776);
  ASSERT_EQ(rids.size(), 4u);

  app.send(call(1001, "plugin:image|rgba", windows[0], {{"rid", shown["value"]}}));
  app.send(call(1002, "plugin:app|version", windows[1], json::object()));
  auto pixels = quorlin::test_support::answer_of(app, 1001);
  ASSERT_EQ(pixels.value("ok", false), true) << pixels.dump().substr(0, 300);
  EXPECT_TRUE(pixels["bytes"] == quorlin::encoding::base64_encode(quorlin::test_support::noise(4 * 1024 * 1024)));
  EXPECT_EQ(quorlin::test_support::answer_of(app, 1002).value("ok", false), true);
  EXPECT_EQ(app.finish(), 0);
}

// With the memory held, windows each read a PNG of 64 MiB of pixels: they
// wait for their room without the pixels, so the process does not grow by
// what they will hold while they wait. The holding window then closes its
// images, and each window closes its image as soon as it has it: every one
// is decoded in its turn, within the budget (measured: the peak grows by
// far less than the windows' pixels together).
TEST(HeadlessFlood, ImagesWaitingForRoomHoldNoPixels) {
  HeadlessProcess app = quorlin::testing::measured_headless_process(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const fs::path image = data / "black.png";
  write_black_png(image, 4096, 4096);
  constexpr int kWindows = 8;
  const std::vector<std::string> labels = open_windows(app, kWindows + 1);
  const std::vector<int> rids = fill_page_memory(app, data, labels[0], kFullestRows);
  const long before_kb = quorlin::test_support::proc_status(app.pid(), "VmHWM");

  std::string lines;
  for (int i = 0; i < kWindows; ++i) {
    lines += call(1000 + i, "plugin:image|from_path", labels[static_cast<std::size_t>(i + 1)],
                  {{"path", image.string()}})
                 .dump() +
             "\n";
  }
  lines.pop_back();
  app.send_text(lines);
  for (int rid : rids) EXPECT_EQ(app.call("plugin:resources|close", {{"rid", rid}}, labels[0]).value("ok", false), true);
  std::set<int> decoded;
  auto take = [&](const ordered_json& line) {
    const int id = line["id"].get<int>();
    if (id < 1000 || id >= 1000 + kWindows) return;
    ASSERT_EQ(line.value("ok", false), true) << line.dump();
    decoded.insert(id);
    app.send(call(2000 + id, "plugin:resources|close", labels[static_cast<std::size_t>(id - 1000 + 1)],
                  {{"rid", line["value"]}}));
  };
  for (const auto& line : app.seen()) {
    if (is_answer(line)) take(line);
  }
  while (decoded.size() < static_cast<std::size_t>(kWindows)) {
    auto line = app.read_until(is_answer);
    ASSERT_FALSE(line.is_null()) << "the application ended";
    take(line);
  }
#ifdef __SANITIZE_ADDRESS__
  const long grown_kb = 384L * 1024;  // the sanitizer's shadow of what is made counts too
#else
  const long grown_kb = 192L * 1024;
#endif
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmHWM") - before_kb, grown_kb)
      << "the pixels of " << kWindows << " images (" << kWindows * 64 << " MiB) were made while they waited";
  EXPECT_EQ(app.finish(), 0);
}
