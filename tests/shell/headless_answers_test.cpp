// How the headless program writes answers: every call is answered once even
// when its answer line cannot be built (faults injected with
// `answer_faults`), and a large byte or text answer goes out in pieces that
// other lines come between, joining to the exact contents.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/noise.h"
#include "util/encoding.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 3 * 64 * 1024;  // bytes of a byte answer per line

// A safety net: ends the program when a test is still running after two
// minutes (an answer that never comes), so that its output ends and the
// test fails rather than hangs.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid)
      : thread_([this, pid] {
          std::unique_lock lock(mu_);
          if (!over_.wait_for(lock, std::chrono::minutes(2), [&] { return done_; })) ::kill(pid, SIGKILL);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    over_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable over_;
  bool done_ = false;
  std::thread thread_;
};

fs::path write_file(const HeadlessProcess& app, const std::string& name, const std::string& content) {
  const fs::path file = app.root() / "data" / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

void set_faults(HeadlessProcess& app, int skip, int fail) {
  app.send({{"answer_faults", {{"skip", skip}, {"fail", fail}}}});
  ASSERT_EQ(app.wait_for("answer_faults")["answer_faults"], fail);
}

// Reads written lines (pieces as they are) up to the one for which `last`
// holds; answers those of calls (lines with an id) among them.
template <class F>
std::vector<ordered_json> lines_until(HeadlessProcess& app, F last) {
  std::vector<ordered_json> lines;
  while (auto line = app.read_written_line()) {
    if (!line->contains("id")) continue;
    lines.push_back(std::move(*line));
    if (last(lines.back())) break;
  }
  return lines;
}

bool is_answer(const ordered_json& line, int id) {
  return line.contains("id") && line["id"] == id && line.contains("ok") && !line.contains("more");
}

}  // namespace

// A call whose answer line, or whose error line too, cannot be built (as
// when memory runs short) is answered once with its error: first the error
// its command answers instead, then the fixed line written without
// allocating, which escapes the name as JSON does. With no fault the same
// calls answer as ever; the program answers the next call.
TEST(HeadlessAnswersTest, ACallWhoseAnswerCannotBeWrittenIsAnsweredWithAnError) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  Watchdog watchdog(app.pid());
  const std::string small = write_file(app, "small", "hi").string();
  const std::string odd = "no \"such\" \\ command\n\x01" + std::string(600, 'x');
  struct Case {
    std::string command;
    json args;
    int fail;
    std::string error;  // empty: answered as ever
  } cases[] = {
      {"native_glass_supported", json::object(), 0, ""},
      {"native_glass_supported", json::object(), 1, "not enough memory to answer native_glass_supported"},
      {"native_glass_supported", json::object(), 2, "not enough memory to answer native_glass_supported"},
      {"plugin:fs|read_file", {{"path", small}}, 0, ""},
      {"plugin:fs|read_file", {{"path", small}}, 1, "not enough memory to answer plugin:fs|read_file"},
      {"plugin:fs|read_text_file", {{"path", small}}, 2, "not enough memory to answer plugin:fs|read_text_file"},
      // An error whose own line cannot be built.
      {odd, json::object(), 1, "not enough memory to answer " + odd},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40) + " failing " + std::to_string(c.fail));
    set_faults(app, 0, c.fail);
    app.send({{"id", ++id}, {"invoke", c.command}, {"args", c.args}});
    auto lines = lines_until(app, [&](const ordered_json& l) { return is_answer(l, id); });
    ASSERT_EQ(lines.size(), 1u) << "one line for the call";
    ASSERT_TRUE(is_answer(lines.back(), id));
    const ordered_json& answer = lines.back();
    if (c.error.empty()) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
    } else {
      EXPECT_EQ(answer, (ordered_json{{"id", id}, {"ok", false}, {"error", c.error}}));
    }
    // Nothing more is written for the call.
    set_faults(app, 0, 0);
    EXPECT_EQ(app.call("native_glass_supported")["ok"], true);
    for (const auto& line : app.seen()) EXPECT_FALSE(line.contains("id") && line["id"] == id) << line.dump();
  }
  // An id of any JSON is written back as it came.
  set_faults(app, 0, 2);
  app.send({{"id", {{"k", {1, "a"}}}}, {"invoke", "native_glass_supported"}});
  auto lines = lines_until(app, [](const ordered_json&) { return true; });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (ordered_json{{"id", {{"k", {1, "a"}}}},
                                 {"ok", false},
                                 {"error", "not enough memory to answer native_glass_supported"}}));
  EXPECT_EQ(app.finish(), 0);
}

// A byte or text answer of up to one piece is one line; a larger one comes
// in pieces of whole base64 groups (text pieces end on a character) that
// join to the exact contents.
TEST(HeadlessAnswersTest, ALargeAnswerComesInPiecesThatJoinToItsContents) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  Watchdog watchdog(app.pid());
  // A four-byte character across the first piece's end.
  std::string text(kPiece - 2, 'a');
  text += "\xf0\x9f\x93\x8e \"quoted\"\t\\\n";
  text += std::string(kPiece, 'b');
  struct Case {
    std::string command, content;
    std::size_t lines;
  } cases[] = {
      {"read_file", "", 1},
      {"read_file", quorlin::test_support::noise(1), 1},
      {"read_file", quorlin::test_support::noise(kPiece), 1},
      {"read_file", quorlin::test_support::noise(kPiece + 1), 2},
      {"read_file", quorlin::test_support::noise(3 * kPiece + 5), 4},
      {"read_text_file", "one line \xc3\xa9", 1},
      {"read_text_file", text, 3},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " of " + std::to_string(c.content.size()) + " bytes");
    const bool is_text = c.command == "read_text_file";
    const fs::path file = write_file(app, "file" + std::to_string(++id), c.content);
    app.send({{"id", id}, {"invoke", "plugin:fs|" + c.command}, {"args", {{"path", file.string()}}}});
    auto lines = lines_until(app, [&](const ordered_json& l) { return is_answer(l, id); });
    ASSERT_EQ(lines.size(), c.lines);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const ordered_json& line = lines[i];
      ASSERT_EQ(line["id"], id);
      ASSERT_EQ(line["ok"], true) << line.dump();
      EXPECT_EQ(line.contains("more"), i + 1 < lines.size());
      if (line.contains("more")) {
        EXPECT_EQ(line["more"], true);
      }
      const std::string& piece = line[is_text ? "value" : "bytes"].get_ref<const std::string&>();
      if (is_text) {
        EXPECT_LE(piece.size(), kPiece);
        joined += piece;
      } else {
        auto bytes = quorlin::encoding::base64_decode(piece);
        ASSERT_TRUE(bytes) << "piece " << i << " is base64 of its own";
        if (i + 1 < lines.size()) {
          EXPECT_EQ(bytes->size(), kPiece);
        }
        joined += *bytes;
      }
    }
    EXPECT_TRUE(joined == c.content) << "the exact contents";
    // The same call through the helper: one answer, joined.
    auto answer = app.call("plugin:fs|" + c.command, {{"path", file.string()}});
    ASSERT_EQ(answer["ok"], true);
    EXPECT_FALSE(answer.contains("more"));
    if (is_text) {
      EXPECT_TRUE(answer["value"] == c.content);
    } else {
      EXPECT_EQ(quorlin::encoding::base64_decode(answer["bytes"].get<std::string>()), c.content);
    }
  }
  EXPECT_EQ(app.finish(), 0);
}

// Other lines do not wait for a large answer: a call sent once the answer's
// first piece is out is answered before its last piece. A failure after
// pieces went out ends the answer with its error (the helper answers the
// error); before the first piece, the error is the only line.
TEST(HeadlessAnswersTest, OtherAnswersComeBetweenThePiecesOfALargeAnswer) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  Watchdog watchdog(app.pid());
  const std::size_t size = 32 * 1024 * 1024;  // some 170 pieces
  const std::string content = quorlin::test_support::noise(size);
  const fs::path file = write_file(app, "large", content);
  const json read_args = {{"path", file.string()}};

  app.send({{"id", 1}, {"invoke", "plugin:fs|read_file"}, {"args", read_args}});
  auto first = lines_until(app, [](const ordered_json&) { return true; });
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0]["id"], 1);
  ASSERT_EQ(first[0]["more"], true);
  std::string base64 = first[0]["bytes"].get<std::string>();
  app.send({{"id", 2}, {"invoke", "native_glass_supported"}});
  bool small_answered = false;
  std::size_t pieces_after = 0;  // pieces of the large answer after the small one
  for (;;) {
    auto line = app.read_written_line();
    ASSERT_TRUE(line);
    if (!line->contains("id")) continue;
    if ((*line)["id"] == 2) {
      EXPECT_EQ((*line)["ok"], true);
      small_answered = true;
      continue;
    }
    ASSERT_EQ((*line)["id"], 1);
    ASSERT_EQ((*line)["ok"], true);
    base64 += (*line)["bytes"].get<std::string>();
    if (small_answered) ++pieces_after;
    if (!line->contains("more")) break;
  }
  EXPECT_TRUE(small_answered);
  EXPECT_GE(pieces_after, 1u) << "the small answer came before the large answer's last piece";
  EXPECT_TRUE(quorlin::encoding::base64_decode(base64) == content) << "the exact bytes";

  struct Case {
    int skip;
    std::size_t lines;  // written for the call
  } cases[] = {{0, 1}, {1, 2}, {5, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    set_faults(app, c.skip, 1);
    const int id = 10 + c.skip;
    app.send({{"id", id}, {"invoke", "plugin:fs|read_file"}, {"args", read_args}});
    auto lines = lines_until(app, [&](const ordered_json& l) { return is_answer(l, id); });
    ASSERT_EQ(lines.size(), c.lines);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["more"], true);
    EXPECT_EQ(lines.back(), (ordered_json{{"id", id},
                                          {"ok", false},
                                          {"error", "not enough memory to answer plugin:fs|read_file"}}));
  }
  // Through the helper: the pieces before the failure do not count.
  set_faults(app, 3, 1);
  auto failed = app.call("plugin:fs|read_file", read_args);
  EXPECT_EQ(failed, (ordered_json{{"id", failed["id"]},
                                  {"ok", false},
                                  {"error", "not enough memory to answer plugin:fs|read_file"}}));
  auto whole = app.call("plugin:fs|read_file", read_args);
  ASSERT_EQ(whole["ok"], true);
  EXPECT_TRUE(quorlin::encoding::base64_decode(whole["bytes"].get<std::string>()) == content);
  EXPECT_EQ(app.finish(), 0);
}
