/*
 * Exercises the registry that hands out one shared store per file and the key-to-JSON store it
 * returns. The registry treats different spellings of a path as one file, caches stores that
 * opened and never caches a failed open, and can inject open or save failures keyed by path. A
 * store starts empty when its file is missing and creates folders only on save. It writes pretty,
 * key-sorted JSON through a temporary file and a rename. It refuses values that would push the
 * file past its size cap, sets unreadable files aside with one warning, and keeps the file whole
 * under concurrent saves.
 */
#include "platform/store.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "temp_dir.h"

namespace quorlin::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

using test_support::read_file;
using test_support::write_file;

// Names in `dir` other than the store file itself.
std::vector<std::string> others(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  // directory_iterator lists only the top level, so this catches leftover temporary or set-aside
  // files directly beside the store file.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != name) out.push_back(e.path().filename().string());
  }
  return out;
}

// Each test gets a fresh temporary folder and a quiet logger whose records are captured, so tests
// can assert on warnings.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting before starting keeps one test's log state and sinks from reaching the next.
    log::reset_for_tests();
    log::LogConfig quiet;
    quiet.to_stdout = false;
    ASSERT_TRUE(log::start(quiet));
    log::add_sink([this](const log::Record& r, std::string_view) {
      // Records may come from store threads, so the sink and logged() share log_mu_.
      std::lock_guard lock(log_mu_);
      logged_.push_back(r);
    });
  }
  void TearDown() override { log::reset_for_tests(); }

  std::vector<log::Record> logged() {
    std::lock_guard lock(log_mu_);
    // Returns a copy taken under the lock, so the caller can inspect it while the sink keeps
    // appending.
    return logged_;
  }

  // Declared before dir_ so that dir_, initialised from it, sees a constructed folder.
  test_support::TempDir tmp_{"quorlin-store"};
  fs::path dir_ = tmp_.path();
  std::mutex log_mu_;
  std::vector<log::Record> logged_;
};

TEST_F(StoreTest, OneInstancePerFileAcrossThreadsAndSpellings) {
  StoreRegistry reg;
  fs::create_directories(dir_ / "sub");
  // "sub" is created so the ".." spelling names a real path; all three must map to dir_/a.json.
  const std::vector<fs::path> spellings = {dir_ / "a.json", dir_ / "." / "a.json", dir_ / "sub" / ".." / "a.json"};
  std::vector<std::shared_ptr<Store>> got(24);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = reg.open(spellings[i % spellings.size()]);
      // A failed open leaves got[i] null, which the ASSERT_NE below reports.
      if (s) got[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s.get(), got[0].get());
  }
  // The stored path is the normalised one, whichever spelling opened it first.
  EXPECT_EQ(got[0]->path(), dir_ / "a.json");
  auto other = reg.open(dir_ / "b.json");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), got[0].get());
}

TEST_F(StoreTest, MissingFileOpensEmptyAndSaveCreatesFolderAndPrettyFile) {
  const fs::path file = dir_ / "x" / "y" / "main-window.json";
  StoreRegistry reg;
  auto store = reg.open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_THAT((*store)->keys(), IsEmpty());
  // Opening writes nothing; the folders appear only with the first save.
  EXPECT_FALSE(fs::exists(file.parent_path()));

  (*store)->set("last_path", "/home");
  (*store)->set("b", json{{"n", 1}});
  (*store)->set("a", json::array({1, 2}));
  (*store)->set("gone", true);
  // remove reports true only when the key was there, so the second call is false.
  EXPECT_TRUE((*store)->remove("gone"));
  EXPECT_FALSE((*store)->remove("gone"));
  EXPECT_TRUE((*store)->has("a"));
  EXPECT_FALSE((*store)->has("gone"));
  EXPECT_EQ((*store)->get("last_path"), json("/home"));
  EXPECT_EQ((*store)->get("gone"), std::nullopt);
  // Keys come back sorted: they were set in the order last_path, b, a, gone.
  EXPECT_EQ((*store)->keys(), (std::vector<std::string>{"a", "b", "last_path"}));
  ASSERT_TRUE((*store)->save());

  // Two-space indentation, sorted keys and no trailing newline.
  EXPECT_EQ(read_file(file), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {\n    \"n\": 1\n  },\n  \"last_path\": \"/home\"\n}");
  EXPECT_THAT(others(file.parent_path(), "main-window.json"), IsEmpty());

  // A new registry reads the file from disk instead of returning the cached store.
  StoreRegistry fresh;
  auto again = fresh.open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("b"), (json{{"n", 1}}));
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(StoreTest, TextThatIsNotUtf8StillSaves) {
  StoreRegistry reg;
  auto store = reg.open(dir_ / "s.json");
  ASSERT_TRUE(store);
  (*store)->set("k", std::string("ab\xff"));
  ASSERT_TRUE((*store)->save());
  // The invalid byte 0xff is saved as U+FFFD (EF BF BD) instead of failing the save.
  EXPECT_EQ(json::parse(read_file(dir_ / "s.json"))["k"], "ab\xef\xbf\xbd");
}

TEST_F(StoreTest, FailedOpenIsNotCached) {
  StoreRegistry reg;
  const fs::path file = dir_ / "org-state.json";
  write_file(file, R"({"current_org_slug": "acme"})");

  // An injected failure, also for a store that is already open.
  reg.inject_failure(file, StoreRegistry::Op::Open, "disk on fire");
  // The injected failure wins even though the file exists and is readable.
  auto failed = reg.open(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk on fire");
  reg.clear_failure(file, StoreRegistry::Op::Open);
  auto opened = reg.open(file);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->get("current_org_slug"), json("acme"));
  // Injection is keyed by the normalised path, so the "./" spelling blocks `file`, and it applies
  // to a store already cached.
  reg.inject_failure(dir_ / "." / "org-state.json", StoreRegistry::Op::Open, "again");
  EXPECT_FALSE(reg.open(file));
  reg.clear_failures();
  auto same = reg.open(file);
  ASSERT_TRUE(same);
  // The same instance comes back, showing the successful open was cached while the failed ones
  // were not.
  EXPECT_EQ(same->get(), opened->get());

  // A real I/O error: a folder where the file should be.
  const fs::path blocked = dir_ / "focus-windows.json";
  fs::create_directories(blocked / "inner");
  auto io = reg.open(blocked);
  ASSERT_FALSE(io);
  // The error text is the system's message for the failing call.
  EXPECT_EQ(io.error(), "Is a directory");
  // A failed open must neither remove nor set aside a directory in the file's place.
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  fs::remove_all(blocked);
  write_file(blocked, R"({"w": 1})");
  auto later = reg.open(blocked);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)->get("w"), json(1));

  // A file where a folder should be.
  write_file(dir_ / "plain", "x");
  auto notdir = reg.open(dir_ / "plain" / "s.json");
  ASSERT_FALSE(notdir);
  // A regular file used as a folder gives the system's "not a directory" error.
  EXPECT_EQ(notdir.error(), "Not a directory");
}

// No change makes a file larger than a store reads: the value that would is
// refused, the store keeps what it held (the value it replaced, or no key),
// and the file saved before opens again with all its members.
TEST_F(StoreTest, AValueThatWouldMakeTheFileUnreadableIsRefused) {
  const fs::path file = dir_ / "main-window.json";
  // 16777216 is Store::kMaxFileBytes (16 MiB), named in the refusal.
  const std::string refusal = "the file would be larger than 16777216 bytes";
  {
    StoreRegistry reg;
    auto store = reg.open(file);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("update_restart_path", "/notes/1"));
    ASSERT_TRUE((*store)->set("last_path", "/tasks/1"));
    // The file's text with an empty last_path, and the room left for it.
    const std::size_t base = json{{"last_path", ""}, {"update_restart_path", "/notes/1"}}.dump(2).size();
    const std::size_t room = Store::kMaxFileBytes - base;
    struct Case {
      const char* key;
      std::size_t length;
      bool fits;
    };
    // The cases are an exact fit, one byte over, a new key whose name and indentation add to the
    // same length, and a value longer than the cap on its own.
    for (const Case& c : {Case{"last_path", room, true}, Case{"last_path", room + 1, false},
                          Case{"other", room, false}, Case{"last_path", 16777226, false}}) {
      // A missing key reads as null, so a refused new key can be checked as still absent.
      const json before = (*store)->get(c.key).value_or(nullptr);
      auto st = (*store)->set(c.key, std::string(c.length, 'p'));
      EXPECT_EQ(st.ok(), c.fits) << c.key << " " << c.length;
      if (c.fits) {
        ASSERT_TRUE((*store)->save());
        // The cap is inclusive: a file of exactly kMaxFileBytes is accepted.
        EXPECT_EQ(fs::file_size(file), Store::kMaxFileBytes);
        // Restoring the short value gives the next case the same base.
        ASSERT_TRUE((*store)->set(c.key, "/tasks/1"));
      } else {
        EXPECT_EQ(st.error(), refusal);
        EXPECT_EQ((*store)->get(c.key).value_or(nullptr), before) << c.key;
      }
    }
    // "other" was never stored, because its refusal left no key behind.
    EXPECT_EQ((*store)->keys(), (std::vector<std::string>{"last_path", "update_restart_path"}));
    ASSERT_TRUE((*store)->save());
  }
  StoreRegistry next_start;
  auto reopened = next_start.open(file);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->get("last_path"), json("/tasks/1"));
  EXPECT_EQ((*reopened)->get("update_restart_path"), json("/notes/1"));
  EXPECT_THAT(others(dir_, "main-window.json"), IsEmpty());
}

TEST_F(StoreTest, SaveFailureLeavesOldFileAndNoTemporaryFile) {
  StoreRegistry reg;
  const fs::path file = dir_ / "main-window.json";
  const std::string old = R"({"last_path": "/old"})";
  write_file(file, old);
  auto store = reg.open(file);
  ASSERT_TRUE(store);

  // Writing the temporary file fails half-way (file size limit).
  (*store)->set("last_path", std::string(4096, 'p'));
  // With SIGXFSZ ignored, exceeding RLIMIT_FSIZE makes the write fail with an error instead of
  // killing the process.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 1024 bytes is below the 4096-character value, so the temporary file is cut off part-way.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = (*store)->save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "File too large");
  EXPECT_EQ(read_file(file), old);
  EXPECT_THAT(others(dir_, "main-window.json"), IsEmpty());

  // The rename fails: a non-empty folder has taken the file's place.
  fs::remove(file);
  // "inner" makes the folder non-empty, so the rename onto it fails.
  fs::create_directories(file / "inner");
  st = (*store)->save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  EXPECT_THAT(others(dir_, "main-window.json"), IsEmpty());

  // Injected: the change stays in memory and the next save writes it.
  fs::remove_all(file);
  // The injected failure stops the save before anything is written.
  reg.inject_failure(file, StoreRegistry::Op::Save, "no space left");
  (*store)->set("last_path", "/new");
  st = (*store)->save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no space left");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ((*store)->get("last_path"), json("/new"));
  reg.clear_failure(file, StoreRegistry::Op::Save);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(json::parse(read_file(file))["last_path"], "/new");
}

TEST_F(StoreTest, UnreadableFileIsSetAsideWithItsContent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"last_path\": \"/a\""},
      {"empty file", ""},
      {"array", "[1, 2]"},
      {"string", "\"text\""},
      {"null", "null"},
      // Copying a value this deep used to overflow the stack at start-up.
      {"nested 200000 levels", "{\"last_path\": " + std::string(199999, '[') + std::string(199999, ']') + "}"},
      // This one ended the program with an uncaught exception.
      {"number out of range", "{\"last_path\": \"/a\", \"x\": 99E929}"},
      {"nested 128 levels", "{\"last_path\": " + std::string(127, '[') + std::string(127, ']') + "}"},
      // Larger than a store file may be: set aside unread.
      {"over 16 MiB", "{\"last_path\": \"" + std::string(16 * 1024 * 1024, 'a') + "\"}"},
  };
  // Each case uses a fresh folder "c", so exactly one set-aside copy is expected.
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(dir_ / "c");
    fs::create_directories(dir_ / "c");
    const fs::path file = dir_ / "c" / "main-window.json";
    write_file(file, content);
    // Counting first means only this open's records are checked.
    const std::size_t logged_before = logged().size();

    StoreRegistry reg;
    auto store = reg.open(file);
    ASSERT_TRUE(store) << store.error();
    EXPECT_THAT((*store)->keys(), IsEmpty());
    // The unreadable file is moved away, not left in place.
    EXPECT_FALSE(fs::exists(file));
    auto aside = others(dir_ / "c", "main-window.json");
    ASSERT_THAT(aside, SizeIs(1));
    EXPECT_THAT(aside[0], StartsWith("main-window.json.corrupt-"));
    EXPECT_EQ(read_file(dir_ / "c" / aside[0]), content);

    auto records = logged();
    // Each set-aside logs exactly one warning, which names the copy.
    ASSERT_EQ(records.size(), logged_before + 1);
    EXPECT_EQ(records.back().level, log::Level::Warn);
    EXPECT_EQ(records.back().target, "app_lib::store");
    EXPECT_THAT(records.back().message, HasSubstr(aside[0]));

    // The store works normally afterwards.
    (*store)->set("last_path", "/b");
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(json::parse(read_file(file))["last_path"], "/b");
  }
}

TEST_F(StoreTest, FileNested127LevelsOpens) {
  const fs::path file = dir_ / "main-window.json";
  // The object plus 126 arrays make 127 levels, which opens, while 128 levels is set aside.
  write_file(file, "{\"last_path\": " + std::string(126, '[') + std::string(126, ']') + "}");
  StoreRegistry reg;
  auto store = reg.open(file);
  ASSERT_TRUE(store) << store.error();
  auto value = (*store)->get("last_path");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_array());
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(StoreTest, SettingAsideNeverOverwritesAnEarlierCopy) {
  const fs::path file = dir_ / "s.json";
  for (const char* content : {"{bad one", "{bad two", "{bad three"}) {
    write_file(file, content);
    // A new registry for each content forces a real open of each bad file.
    StoreRegistry reg;
    ASSERT_TRUE(reg.open(file));
  }
  std::set<std::string> contents;
  // Compared as a set because the copies' names, and so their order, are not fixed.
  for (const auto& name : others(dir_, "s.json")) contents.insert(read_file(dir_ / name));
  EXPECT_EQ(contents, (std::set<std::string>{"{bad one", "{bad two", "{bad three"}));
}

TEST_F(StoreTest, ConcurrentSetAndSaveKeepTheFileWhole) {
  const fs::path file = dir_ / "focus-windows.json";
  StoreRegistry reg;
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> failed_saves{0};

  std::thread reader([&] {
    while (!done) {
      // Busy-waits until the first save creates the file.
      if (!fs::exists(file)) continue;
      const std::string text = read_file(file);
      // The non-throwing parse marks a torn or partial file as discarded, which counts as a bad
      // read.
      auto parsed = json::parse(text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Every thread gets the same store from the registry, so sets and saves from all threads
      // race on one instance.
      auto store = reg.open(file);
      if (!store) {
        ++failed_saves;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        (*store)->set(fmt::format("t{}", t), i);
        (*store)->set(fmt::format("t{}-{}", t, i), std::string(200, 'x'));
        if (!(*store)->save()) ++failed_saves;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_THAT(others(dir_, "focus-windows.json"), IsEmpty());
  // The last save wrote the final state.
  const json on_disk = json::parse(read_file(file));
  // Each thread leaves t{t} plus 25 keys t{t}-{i}: 6 × (25 + 1) = 156 keys.
  EXPECT_EQ(on_disk.size(), static_cast<std::size_t>(kThreads * (kRounds + 1)));
  // The last round wrote i = 24, that is kRounds - 1.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(on_disk[fmt::format("t{}", t)], kRounds - 1);
}

}  // namespace
}  // namespace quorlin::platform
