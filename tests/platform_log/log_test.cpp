/*
 * Tests a process-wide logger that formats records into one line each and sends them to a file,
 * standard output and any added sinks, filtered by a configured level. Before start, and again
 * after stop or a failed start, records are kept in a bounded buffer that drops the oldest. The
 * next start writes the buffered records that pass its level. The log file obeys a size limit: an
 * oversized file is deleted at start, and a record that would push the file past the limit begins
 * a new file. Every test resets the global state and fixes the wall clock, so each line's time
 * prefix is known in advance.
 */
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace quorlin::platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Every config returns this instant as its wall clock, giving all lines written after start the
// same known prefix.
const system_clock::time_point kFixed = sys_days{2026y / January / 31} + 9h + 5min + 7s;

using test_support::read_file;
using test_support::write_file;

// getline drops each newline, so a file that ends in "\n" yields no empty last element.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // The logger's state is global and outlives a test, so it is cleared both before and after each
  // one.
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }

  // Standard output is off so that captured output stays predictable; tests that pass no path
  // check only sinks.
  LogConfig config(fs::path file = {}) {
    LogConfig cfg;
    cfg.to_stdout = false;
    cfg.file = std::move(file);
    cfg.wall_clock = [] { return kFixed; };
    return cfg;
  }

  // Starts a sink that keeps the lines it gets.
  void capture() {
    // The mutex serializes the sink's appends with lines(), which copies the vector under the same
    // lock.
    add_sink([this](const Record&, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  test_support::TempDir tmp_{"quorlin-log"};
  fs::path dir_ = tmp_.path();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormat) {
  struct Case {
    system_clock::time_point time;
    std::string target;
    Level level;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kFixed, "app_lib", Level::Info, "hello", "[2026-01-31][09:05:07][app_lib][INFO] hello"},
      {sys_days{2001y / February / 3} + 4h + 5min + 6s + 999ms, "app_lib::recording", Level::Error, "[recording] x",
       "[2001-02-03][04:05:06][app_lib::recording][ERROR] [recording] x"},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s, "t", Level::Warn, "", "[1999-12-31][23:59:59][t][WARN] "},
      {sys_days{2030y / October / 10}, "t", Level::Debug, "{}", "[2030-10-10][00:00:00][t][DEBUG] {}"},
      {sys_days{2030y / October / 10}, "t", Level::Trace, "a b", "[2030-10-10][00:00:00][t][TRACE] a b"},
  };
  for (const auto& c : cases) {
    // The cases show milliseconds dropped (999ms still prints 06), an empty message leaving a
    // trailing space, and braces in the message kept as they are.
    EXPECT_EQ(format_line({c.level, c.target, c.message, c.time}), c.expected);
  }

  // The same line reaches the file, standard output and the sinks.
  const fs::path file = dir_ / "Quorlin.log";
  // A sink added before start receives the lines written at and after start.
  capture();
  auto cfg = config(file);
  cfg.to_stdout = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start(cfg));
  info("app_lib", "hello {}", 42);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Standard output and the file get the line with its newline; the sink gets it without one.
  EXPECT_EQ(out, "[2026-01-31][09:05:07][app_lib][INFO] hello 42\n");
  EXPECT_EQ(read_file(file), out);
  EXPECT_THAT(lines(), ElementsAre("[2026-01-31][09:05:07][app_lib][INFO] hello 42"));

  // With standard output off, nothing goes there.
  cfg.to_stdout = false;
  ::testing::internal::CaptureStdout();
  // Starting again on the same file while started is allowed, and the file is appended to rather
  // than cleared.
  ASSERT_TRUE(start(cfg));
  info("app_lib", "quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(read_file(file), EndsWith("[app_lib][INFO] quiet\n"));
}

TEST_F(LogTest, LevelFilter) {
  const std::vector<Level> all = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (Level configured : all) {
    reset_for_tests();
    lines_.clear();
    capture();
    auto cfg = config();
    cfg.level = configured;
    ASSERT_TRUE(start(cfg));
    std::vector<std::string> expected;
    for (Level level : all) {
      record(level, "lib", "m");
      // Levels run from Error to Trace, and a record is kept when its level is at or below the
      // configured one; with Info configured, Error, Warn and Info are kept.
      const bool kept = static_cast<int>(level) <= static_cast<int>(configured);
      EXPECT_EQ(enabled(level), kept);
      if (kept) expected.push_back(fmt::format("[2026-01-31][09:05:07][lib][{}] m", level_name(level)));
    }
    EXPECT_EQ(lines(), expected) << level_name(configured);
  }
}

TEST_F(LogTest, RecordsBeforeStartAreKeptAndWrittenAtStart) {
  // Before start every level is enabled, so even trace records are buffered.
  EXPECT_TRUE(enabled(Level::Trace));
  info("app_lib", "early one");
  debug("lib", "early debug");
  warn("app_lib", "early two");
  capture();
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_FALSE(started());

  const fs::path file = dir_ / "logs" / "Quorlin.log";
  ASSERT_TRUE(start(config(file)));
  EXPECT_TRUE(started());
  info("app_lib", "late");
  debug("lib", "late debug");
  const auto written = split_lines(read_file(file));
  // The buffered debug record is filtered out at start by the default level, leaving the two early
  // records plus "late".
  ASSERT_EQ(written.size(), 3u);
  EXPECT_THAT(written[0], EndsWith("[app_lib][INFO] early one"));
  EXPECT_THAT(written[1], EndsWith("[app_lib][WARN] early two"));
  EXPECT_EQ(written[2], "[2026-01-31][09:05:07][app_lib][INFO] late");
  // The sink added before start received the buffered records too, in the same order as the file.
  EXPECT_EQ(lines(), written);
  EXPECT_FALSE(enabled(Level::Debug));

  // After stop, records are kept again until the next start.
  stop();
  // After stop, records are buffered again and reach the file only at the next start.
  info("app_lib", "between");
  EXPECT_EQ(split_lines(read_file(file)).size(), 3u);
  ASSERT_TRUE(start(config(file)));
  EXPECT_THAT(read_file(file), EndsWith("[app_lib][INFO] between\n"));
}

TEST_F(LogTest, EarlyRecordsAreBounded) {
  // With kBufferLimit + 5 records, the five oldest (0 to 4) are dropped, so 5 comes first and
  // kBufferLimit + 4 comes last.
  for (std::size_t i = 0; i < kBufferLimit + 5; ++i) info("t", "{}", i);
  capture();
  ASSERT_TRUE(start(config()));
  const auto got = lines();
  ASSERT_EQ(got.size(), kBufferLimit);
  EXPECT_THAT(got.front(), EndsWith("[t][INFO] 5"));
  EXPECT_THAT(got.back(), EndsWith(fmt::format("[t][INFO] {}", kBufferLimit + 4)));
}

// The cases use a limit of 40,000 bytes: an existing file at or above it is deleted at start; a
// record is appended while the file stays at or below the limit, otherwise it starts a new file; a
// record larger than the limit is written alone. With 40,000 - short_len bytes, "m" lands exactly
// on 40,000 and is appended, then "n" begins a new file.
TEST_F(LogTest, SingleFileSizeRule) {
  const auto line = [](const std::string& message) {
    return format_line({Level::Info, "t", message, kFixed}) + "\n";
  };
  const std::size_t short_len = line("m").size();
  const std::string huge(50'000, 'h');
  struct Case {
    const char* name;
    std::optional<std::size_t> existing;  // size of the file before start
    std::vector<std::string> messages;
    bool keeps_existing;      // the old content is still at the start of the file
    std::size_t first_record; // the first record still in the file
  };
  const std::vector<Case> cases = {
      {"exactly the limit is deleted at start", 40'000, {}, false, 0},
      {"above the limit is deleted at start", 40'001, {"a"}, false, 0},
      {"below the limit is kept", 39'999, {}, true, 0},
      {"below the limit, next record would pass it", 39'999, {"a"}, false, 0},
      {"record landing exactly at the limit is appended", 40'000 - short_len, {"m"}, true, 0},
      {"the record after that begins a new file", 40'000 - short_len, {"m", "n"}, false, 1},
      {"record larger than the limit into a new file", std::nullopt, {huge}, false, 0},
      {"record larger than the limit into an empty file", 0, {huge}, true, 0},
      {"record larger than the limit into a non-empty file", 10, {huge}, false, 0},
      {"record after an oversized one begins a new file", std::nullopt, {huge, "b"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_for_tests();
    const fs::path file = dir_ / "Quorlin.log";
    fs::remove(file);
    const std::string old = c.existing ? std::string(*c.existing, 'x') : "";
    if (c.existing) write_file(file, old);

    ASSERT_TRUE(start(config(file)));
    for (const auto& m : c.messages) info("t", "{}", m);

    // The expected file is the old content when it survives, followed by the records from
    // first_record on.
    std::string expected = c.keeps_existing ? old : "";
    for (std::size_t i = c.first_record; i < c.messages.size(); ++i) expected += line(c.messages[i]);
    const std::string got = read_file(file);
    EXPECT_EQ(got.size(), expected.size());
    // The size check above shows a mismatch as two numbers; this one confirms the content itself.
    EXPECT_TRUE(got == expected);
  }
}

TEST_F(LogTest, StartFailsWhenTheFileCannotBeOpened) {
  // A plain file used as a directory makes the open fail with "Not a directory", and the logger
  // stays unstarted and buffering.
  write_file(dir_ / "plain", "x");
  info("app_lib", "kept");
  auto st = start(config(dir_ / "plain" / "Quorlin.log"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), EndsWith("Not a directory"));
  EXPECT_FALSE(started());
  EXPECT_TRUE(enabled(Level::Trace));

  // The records made meanwhile are still kept for a later start.
  ASSERT_TRUE(start(config(dir_ / "Quorlin.log")));
  EXPECT_THAT(split_lines(read_file(dir_ / "Quorlin.log")), ElementsAre(EndsWith("[app_lib][INFO] kept")));
}

TEST_F(LogTest, SinksCanBeRemovedAndMustNotDeadlockWhenTheyLog) {
  ASSERT_TRUE(start(config()));
  std::vector<std::string> got;
  const SinkId id = add_sink([&](const Record& r, std::string_view) {
    got.push_back(r.message);
    // A record made from inside a sink is dropped instead of being delivered or blocking.
    info("t", "from inside the sink");  // dropped, not a deadlock
  });
  info("t", "one");
  remove_sink(id);
  info("t", "two");
  EXPECT_THAT(got, ElementsAre("one"));
}

TEST_F(LogTest, RecordsFromManyThreadsAreWholeLines) {
  const fs::path file = dir_ / "Quorlin.log";
  auto cfg = config(file);
  // The limit is raised so that the 3,200 lines stay in one file.
  cfg.size_limit = 10'000'000;
  ASSERT_TRUE(start(cfg));
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The i % 50 padding varies line lengths, so interleaved writes would show up as broken
      // lines.
      for (int i = 0; i < kEach; ++i) info("app_lib", "thread {} record {} {}", t, i, std::string(i % 50, 'z'));
    });
  }
  for (auto& th : threads) th.join();

  const std::string prefix = "[2026-01-31][09:05:07][app_lib][INFO] thread ";
  std::vector<int> next(kThreads, 0);
  const auto written = split_lines(read_file(file));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each line must parse as the prefix, a thread number, "record", an index and that index's
  // padding, which proves it was written whole and that each thread's records stay in order.
  for (const auto& l : written) {
    ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
    std::istringstream rest(l.substr(prefix.size()));
    int t = -1;
    int i = -1;
    std::string word;
    std::string tail;
    rest >> t >> word >> i;
    std::getline(rest, tail);
    ASSERT_TRUE(t >= 0 && t < kThreads && word == "record") << l;
    EXPECT_EQ(i, next[t]++) << l;  // each thread's records stay in order
    EXPECT_EQ(tail, std::string(" ").append(i % 50, 'z')) << l;  // not `" " + string`: GCC bug 105329
  }
}

}  // namespace
}  // namespace quorlin::platform::log
