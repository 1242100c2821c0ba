/*
 * Pins down the text format and file handling of the recording metadata record. meta_from_text and
 * meta_to_text are checked for exact output: keys in field order, two-space indentation, event
 * context keys sorted, and absent optionals left out. They are also checked for the reader's exact
 * error messages with line and column, and for its nesting limit. load_meta and save_meta are
 * checked on a folder's meta.json for their error prefixes, the 64 MiB cap on both reading and
 * writing, replacement through meta.json.tmp, and a per-recording save lock that keeps concurrent
 * writers from tearing the file.
 */
#include "recording/meta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace quorlin::recording {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

// The text of a default record: only the six keys that are always written, with empty strings,
// zeros, state "recorded" and interrupted false, and no trailing newline.
constexpr std::string_view kMinimal =
    "{\n"
    "  \"id\": \"\",\n"
    "  \"startedAt\": \"\",\n"
    "  \"durationMs\": 0,\n"
    "  \"pausedMs\": 0,\n"
    "  \"state\": \"recorded\",\n"
    "  \"interrupted\": false\n"
    "}";

TEST(RecordingMetaText, EmptyObjectLoadsAsDefaultsAndSavesTheSixKeys) {
  auto meta = meta_from_text("{}");
  ASSERT_TRUE(meta.ok()) << meta.error();
  // An empty object equals a default-constructed record, so no field is required on read.
  EXPECT_EQ(*meta, RecordingMeta{});
  EXPECT_EQ(*meta_to_text(*meta), kMinimal);
}

TEST(RecordingMetaText, FullRecordIsWrittenInFieldOrderWithSortedContextAndEscapes) {
  // Context keys out of order, a repeated key (the last counts), nested
  // empty containers, numbers of every kind and strings needing escapes.
  const std::string source = R"({
    "interrupted": true, "unknown": [1, {"x": 2}], "organizationId": "org-7",
    "completedParts": [{"etag": "\"e1\"", "partNumber": 1}, [2, "e2"]],
    "partSize": 5242880, "apiRecordingId": "api-1", "uploadedBytes": 10485760,
    "moduleId": "m-1", "moduleType": "note", "summaryTemplate": "tmpl",
    "eventContext": {"title": "Q\"1\" \\ \n\t\/é\u0001", "b": {}, "a": [], "title": "Standup\u007f",
                     "nums": [1, -2, 2.5, 1e2, 18446744073709551615], "z": {"d": null, "c": false}},
    "eventId": "ev-1", "state": "upload_failed", "pausedMs": 1500,
    "durationMs": 18446744073709551615, "startedAt": "2026-01-31T09:05:07Z",
    "id": "0f8e4a52-1c3b-4d6e-9f70-a1b2c3d4e5f6"
  })";
  // Keys follow the record's field order, not the source order. Context keys come out sorted, the
  // repeated title keeps its last value, 1e2 is written as 100.0, u64 max stays an integer and the
  // unknown key is dropped. The array form [2, "e2"] of a completed part reads as partNumber, then
  // etag.
  constexpr std::string_view kFull =
      "{\n"
      "  \"id\": \"0f8e4a52-1c3b-4d6e-9f70-a1b2c3d4e5f6\",\n"
      "  \"startedAt\": \"2026-01-31T09:05:07Z\",\n"
      "  \"durationMs\": 18446744073709551615,\n"
      "  \"pausedMs\": 1500,\n"
      "  \"state\": \"upload_failed\",\n"
      "  \"eventId\": \"ev-1\",\n"
      "  \"eventContext\": {\n"
      "    \"a\": [],\n"
      "    \"b\": {},\n"
      "    \"nums\": [\n"
      "      1,\n"
      "      -2,\n"
      "      2.5,\n"
      "      100.0,\n"
      "      18446744073709551615\n"
      "    ],\n"
      "    \"title\": \"Standup\x7f\",\n"
      "    \"z\": {\n"
      "      \"c\": false,\n"
      "      \"d\": null\n"
      "    }\n"
      "  },\n"
      "  \"summaryTemplate\": \"tmpl\",\n"
      "  \"moduleType\": \"note\",\n"
      "  \"moduleId\": \"m-1\",\n"
      "  \"uploadedBytes\": 10485760,\n"
      "  \"apiRecordingId\": \"api-1\",\n"
      "  \"partSize\": 5242880,\n"
      "  \"completedParts\": [\n"
      "    {\n"
      "      \"partNumber\": 1,\n"
      "      \"etag\": \"\\\"e1\\\"\"\n"
      "    },\n"
      "    {\n"
      "      \"partNumber\": 2,\n"
      "      \"etag\": \"e2\"\n"
      "    }\n"
      "  ],\n"
      "  \"organizationId\": \"org-7\",\n"
      "  \"interrupted\": true\n"
      "}";
  auto meta = meta_from_text(source);
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_EQ(*meta_to_text(*meta), kFull);
  // The written text reads back to the same record.
  auto again = meta_from_text(kFull);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *meta);
}

TEST(RecordingMetaText, StringEscapesFollowTheFileRules) {
  RecordingMeta meta;
  meta.id = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16);
  const std::string text = *meta_to_text(meta);
  EXPECT_NE(text.find(R"("id": "q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9\""), std::string::npos) << text;
}

TEST(RecordingMetaText, ReaderTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // Messages and positions must match exactly. A null state fails at the null before a duplicate
  // can be seen, yet a null eventId counts as present, so a second eventId is a duplicate. Unknown
  // keys, even repeated ones, are ignored, and matching is case-sensitive, so StartedAt is
  // unknown. A record may be a positional array starting at id: ["x"] loads, while seventeen
  // elements, one past the sixteen fields, fail. 2^64 is read as a float and refused.
  const std::vector<Case> cases = {
      {R"({"state": null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"durationMs": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"durationMs": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {R"({"durationMs": 18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 16"},
      {R"({"interrupted": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"state": "recorded", "state": "recorded"})", "duplicate field `state` at line 1 column 23"},
      {R"({"state": null, "state": "x"})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"eventId": null, "eventId": "x"})", "duplicate field `eventId` at line 1 column 19"},
      {R"({"x": 1, "x": 2, "StartedAt": "y"})", ""},
      {R"({"completedParts": [{"partNumber": 1}]})", "missing field `etag` at line 1 column 37"},
      {R"({"completedParts": [[1]]})", "invalid length 1, expected struct CompletedPart with 2 elements at line 1 column 23"},
      {R"({"completedParts": {}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"(["x"])", ""},
      {R"(["x","",0,0,"recorded",null,null,null,null,null,null,null,null,[],null,false,1])", "trailing characters at line 1 column 78"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "byte order mark is not allowed at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct RecordingMeta at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto meta = meta_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(meta.ok()) << c.text << ": " << meta.error();
    } else {
      ASSERT_FALSE(meta.ok()) << c.text;
      EXPECT_EQ(meta.error(), c.error) << c.text;
    }
  }
}

// u64 max survives. A null eventId is the same as an absent one and is not written. fileSizeBytes
// and StartedAt are ignored on read, and an empty completedParts is not written.
TEST(RecordingMetaText, ValuesThatRoundTrip) {
  auto max = meta_from_text(R"({"durationMs": 18446744073709551615, "eventId": null, "fileSizeBytes": 3,
                                "StartedAt": "x", "completedParts": []})");
  ASSERT_TRUE(max.ok()) << max.error();
  EXPECT_EQ(max->duration_ms, 18446744073709551615ull);
  EXPECT_FALSE(max->event_id.has_value());
  EXPECT_EQ(max->started_at, "");
  const std::string text = *meta_to_text(*max);
  EXPECT_NE(text.find("\"durationMs\": 18446744073709551615,"), std::string::npos);
  for (const char* gone : {"eventId", "fileSizeBytes", "StartedAt", "completedParts"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;

  // A one-element positional array sets only id; every other field keeps its default.
  auto array = meta_from_text(R"(["x"])");
  ASSERT_TRUE(array.ok());
  RecordingMeta expected;
  expected.id = "x";
  EXPECT_EQ(*array, expected);
}

TEST(RecordingMetaText, NestingLimit) {
  // nested(n) puts n-1 arrays inside the record object; for example, nested(3) is {"eventContext":
  // [[]]}. 127 levels load and 128 reach the limit.
  auto nested = [](int levels) {  // the record itself is level 1
    return R"({"eventContext": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(meta_from_text(nested(127)).ok());
  auto deep = meta_from_text(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
}

// ---------------------------------------------------------------------------
// Files

TEST(RecordingMetaFile, LoadErrorsCarryTheirPrefix) {
  TempDir dir;
  auto missing = load_meta(dir.path());
  ASSERT_FALSE(missing.ok());
  // The OS error text follows the "read meta: " prefix; an empty file fails at parsing with the
  // "parse meta: " prefix instead.
  EXPECT_EQ(missing.error(), "read meta: No such file or directory (os error 2)");

  write_file(dir.path() / "meta.json", "");
  auto empty = load_meta(dir.path());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "parse meta: EOF while parsing a value at line 1 column 0");

  write_file(dir.path() / "meta.json", R"({"state":"recording","state":"recording"})");
  EXPECT_EQ(load_meta(dir.path()).error(), "parse meta: duplicate field `state` at line 1 column 22");

  write_file(dir.path() / "meta.json", std::string(16 * 1024 * 1024 + 1, ' '));
  // Read whole now, as any record under the cap.
  EXPECT_EQ(load_meta(dir.path()).error().rfind("parse meta: EOF while parsing a value", 0), 0u);
  // Growing the file past 67108864 bytes makes the load refuse it by size, under the parse prefix.
  fs::resize_file(dir.path() / "meta.json", 64 * 1024 * 1024 + 1);
  EXPECT_EQ(load_meta(dir.path()).error(), "parse meta: the file is larger than 67108864 bytes");
}

// A save never writes what a load would refuse: the file keeps its content.
TEST(RecordingMetaFile, SaveRefusesATextLoadWouldRefuse) {
  TempDir dir;
  RecordingMeta meta;
  meta.id = "a";
  ASSERT_TRUE(save_meta(dir.path(), meta).ok());
  // The same 64 MiB cap the load side enforces.
  const std::size_t cap = 64 * 1024 * 1024;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    // The context string's text, with its quotes, takes the rest of the file.
    RecordingMeta probe = meta;
    probe.event_context = "";
    // base is the text length with an empty context string, so N context characters make the text
    // base+N bytes: extra 0 gives exactly cap, extra 1 gives cap+1.
    const std::size_t base = meta_to_text(probe).value().size();
    meta.event_context = std::string(cap - base + extra, 'c');
    const auto saved = save_meta(dir.path(), meta);
    if (extra == 0) {
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ(fs::file_size(dir.path() / "meta.json"), cap);
      // A file of exactly the cap still loads, so the cap is inclusive.
      EXPECT_EQ(load_meta(dir.path()).value(), meta);
    } else {
      EXPECT_EQ(saved.error(), "serialize meta: the text would be larger than 67108864 bytes");
      // The refused save leaves the previous cap-sized file unchanged.
      EXPECT_EQ(fs::file_size(dir.path() / "meta.json"), cap);
    }
  }
  // Neither the accepted nor the refused save leaves the temporary file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "meta.json.tmp"));
}

TEST(RecordingMetaFile, SaveReplacesThroughTheTemporaryFile) {
  TempDir dir;
  // The stale temporary file is longer than the record; if it were not truncated, its leftover
  // bytes would follow the closing brace checked below.
  write_file(dir.path() / "meta.json.tmp", "left over from a failed save, longer than the record itself........");
  RecordingMeta meta;
  meta.id = "a";
  ASSERT_TRUE(save_meta(dir.path(), meta).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "meta.json.tmp"));
  const std::string text = read_file(dir.path() / "meta.json");
  EXPECT_EQ(text.back(), '}');
  auto loaded = load_meta(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, meta);
}

TEST(RecordingMetaFile, SaveIntoAMissingFolderCreatesNothing) {
  TempDir dir;
  // The missing folder is not created; the error comes from writing the temporary file.
  auto saved = save_meta(dir.path() / "gone", RecordingMeta{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "write meta tmp: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(RecordingMetaFile, RenameFailureKeepsTheOldFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "meta.json");  // a folder cannot be replaced by a file
  auto saved = save_meta(dir.path(), RecordingMeta{});
  ASSERT_FALSE(saved.ok());
  // Only the prefix is fixed, because the OS message varies.
  EXPECT_EQ(saved.error().rfind("rename meta: ", 0), 0u) << saved.error();
  // The temporary file does not stay behind; what was there is untouched.
  EXPECT_FALSE(fs::exists(dir.path() / "meta.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "meta.json"));
}

TEST(RecordingMetaFile, ConcurrentSavesOfOneRecordingNeverTearTheFile) {
  // Two writers of different sizes through the one temporary name: without
  // the save lock one truncates the other's temporary file mid-write and a
  // torn or empty meta.json gets renamed into place.
  TempDir dir;
  // The folder name is a recording id; the save lock is keyed by the id taken from the path.
  const fs::path folder = dir.path() / "3b1f0c1e-5d55-4a8e-9a53-0c3f5d7c9e21";
  fs::create_directory(folder);
  RecordingMeta small;
  small.id = "small";
  RecordingMeta big;
  big.id = "big";
  // About 300 context entries make big's text far longer than small's, so a truncated or mixed
  // write shows up as a parse failure or a wrong id.
  big.event_context = nlohmann::json::object();
  for (int i = 0; i < 300; ++i) (*big.event_context)["key" + std::to_string(i)] = std::string(40, 'v');
  ASSERT_TRUE(save_meta(folder, small).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // Four writers alternate the two records, 200 saves each, all through the one temporary name.
  for (const RecordingMeta* m : {&small, &big, &small, &big}) {
    writers.emplace_back([&, m] {
      for (int i = 0; i < 200; ++i)
        if (!save_meta(folder, *m).ok()) ++failures;
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto loaded = load_meta(folder);
      // Any parse failure, or any id other than the two written, counts as a failure, so a torn
      // file seen at any moment fails the test.
      if (!loaded.ok() || (loaded->id != "small" && loaded->id != "big")) ++failures;
    }
  });
  for (auto& t : writers) t.join();
  // stop is set only after every writer has joined, so the reader overlaps all the saves.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = load_meta(folder);
  ASSERT_TRUE(last.ok()) << last.error();
}

TEST(RecordingMetaFile, SaveLockIsReentrantAndPerRecording) {
  TempDir dir;
  const fs::path folder = dir.path() / "3b1f0c1e-5d55-4a8e-9a53-0c3f5d7c9e21";
  fs::create_directory(folder);
  // The lock is taken by id string, not by path; this thread still saves into its own folder while
  // holding it.
  MetaSaveLock held("3b1f0c1e-5d55-4a8e-9a53-0c3f5d7c9e21");
  // The holder saves without waiting for itself.
  EXPECT_TRUE(save_meta(folder, RecordingMeta{}).ok());
  // Another recording's save is not held back.
  const fs::path other = dir.path() / "00000000-0000-0000-0000-000000000000";
  fs::create_directory(other);
  std::thread t([&] { EXPECT_TRUE(save_meta(other, RecordingMeta{}).ok()); });
  t.join();
  // The id is the folder's last name, even when the path ends in a separator.
  EXPECT_EQ(recording_id_of(folder / ""), "3b1f0c1e-5d55-4a8e-9a53-0c3f5d7c9e21");
}

}  // namespace
}  // namespace quorlin::recording
