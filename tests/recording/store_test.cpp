/*
 * Tests the local recording store: the id rule that refuses malformed ids, creation of the
 * recordings folder, the listing built from each folder's meta.json, the summary JSON, deletion
 * guarded by the active recording, and the range checks on reads of audio parts. Every test works
 * in the fixture's root folder, where data and recordings() start out absent. The first call that
 * needs recordings() creates it. A recording's own folder is only ever made by the test itself
 * through lay_out or create_directories.
 */
#include "recording/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "recording_fixture.h"

namespace quorlin::recording::testing {
namespace {

using LocalRecordingsTest = RecordingFixture;

TEST_F(LocalRecordingsTest, RecordingIdRuleRefusesBeforeTouchingTheDisk) {
  // The ids below have an uppercase hex digit, braces, a urn prefix, a parent step, no hyphens, no
  // text at all, one digit too many, or an underscore in place of a hyphen. Both recording_dir and
  // delete_recording must refuse each one with the same message.
  const std::vector<std::string> refused = {
      "11111111-1111-4111-8111-11111111111A",
      "{11111111-1111-4111-8111-111111111111}",
      "urn:uuid:11111111-1111-4111-8111-111111111111",
      "../x",
      "11111111111141118111111111111111",
      "",
      "11111111-1111-4111-8111-1111111111111",
      "11111111-1111-4111-8111_111111111111",
  };
  for (const std::string& id : refused) {
    auto dir = recording_dir(app(), id);
    ASSERT_FALSE(dir.ok()) << id;
    EXPECT_EQ(dir.error(), "invalid recording id") << id;
    auto deleted = delete_recording(app(), id);
    ASSERT_FALSE(deleted.ok()) << id;
    EXPECT_EQ(deleted.error(), "invalid recording id") << id;
  }
  // Refusal happens before the data folder is made, so a bad id leaves the disk exactly as it was.
  EXPECT_FALSE(fs::exists(root_.path() / "data")) << "nothing is created for a refused id";

  // An id in the accepted layout resolves to recordings()/id. Resolving it creates the recordings
  // folder as a side effect, but not the recording's folder.
  auto ok = recording_dir(app(), "00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, recordings() / "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(fs::is_directory(recordings()));
  EXPECT_FALSE(fs::exists(*ok)) << "the recording's own folder is not created";
}

// A regular file at the recordings path makes the folder creation fail. recording_dir goes through
// the same step, so it must report the very same text.
TEST_F(LocalRecordingsTest, RecordingsDirCreationFailure) {
  fs::create_directories(root_.path() / "data");
  write_file(recordings(), "a file in the way");
  auto dir = recordings_dir(app());
  ASSERT_FALSE(dir.ok());
  // rfind with position 0 is a prefix test: the error must start with this text, followed by the
  // OS reason.
  EXPECT_EQ(dir.error().rfind("failed to create recordings dir: ", 0), 0u) << dir.error();
  EXPECT_EQ(recording_dir(app(), kId1).error(), dir.error());
}

// The expected order is descending startedAt compared as text, so "…03x" sorts before "…03". The
// uploaded recording d is left out of the list, while both broken folders are skipped with a
// warning.
TEST_F(LocalRecordingsTest, ListingRulesAndOrder) {
  // No folder yet: created, empty list.
  auto empty = scan_local_recordings(app(), std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(recordings()));

  lay_out("a", meta(kId1, "recorded", "2026-01-01T10:00:01"), "0123456789");
  lay_out("b", meta(kId2, "recording", "2026-01-01T10:00:03"));                 // no audio: size 0
  lay_out("c", meta(kId3, "upload_failed", "2026-01-01T10:00:02"), "xy");
  lay_out("d", meta("44444444-4444-4444-8444-444444444444", "uploaded", "2026-01-01T10:00:09"), "z");
  lay_out("e", meta("named-in-meta", "recorded", "2026-01-01T10:00:03"));       // same startedAt as b
  lay_out("f", meta("prefix", "recorded", "2026-01-01T10:00:03x"));             // longer text sorts first
  fs::create_directories(folder("no-meta"));
  write_file(folder("no-meta") / "audio.ogg", "abc");
  fs::create_directories(folder("bad-meta"));
  write_file(folder("bad-meta") / "meta.json", "{");
  // A plain file among the folders is not treated as a recording and raises no warning, which is
  // why exactly two warnings are counted below.
  write_file(recordings() / "plain-file", "{}");

  auto list = scan_local_recordings(app(), std::nullopt);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  // b and e share startedAt: they keep enumeration order, which is the
  // file system's; accept either but require them adjacent after f.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "prefix");
  EXPECT_TRUE((ids[1] == kId2 && ids[2] == "named-in-meta") || (ids[1] == "named-in-meta" && ids[2] == kId2));
  EXPECT_EQ(ids[3], kId3);
  EXPECT_EQ(ids[4], kId1);
  // file_size_bytes is the length of audio.ogg: 10 for a's "0123456789" and 2 for c's "xy". Folder
  // b has no audio and gets 0.
  EXPECT_EQ((*list)[4].file_size_bytes, 10u);
  EXPECT_EQ((*list)[3].file_size_bytes, 2u);
  EXPECT_TRUE(fs::exists(folder("d"))) << "an uploaded recording stays on disk";

  int warns = 0;
  for (const std::string& line : logs()) {
    if (line.rfind("WARN app_lib::recording::store [recording] skipping ", 0) == 0) {
      ++warns;
      EXPECT_TRUE(line.find(folder("no-meta").string() + ": read meta: No such file or directory (os error 2)") !=
                      std::string::npos ||
                  line.find(folder("bad-meta").string() + ": parse meta: EOF while parsing an object") !=
                      std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(warns, 2);

  // The id to leave out is matched against the folder's name.
  auto without = scan_local_recordings(app(), std::string("a"));
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->size(), 4u);
}

// meta.json is read whatever its size up to the largest text a page can hand
// over (64 MiB); what is not a regular file is skipped without waiting on it.
TEST_F(LocalRecordingsTest, LargeMetaFilesAreListedAndOnlyUnreadableOnesSkipped) {
  // A 17 MiB notes string makes meta.json large but keeps it under the 64 MiB cap, so the
  // recording must still be listed, with its 4-byte audio.
  nlohmann::json large = meta(kId1, "recorded", "2026-01-01T10:00:01");
  large["eventContext"] = {{"notes", std::string(17 * 1024 * 1024, 'n')}};
  lay_out("large", large, "0123");
  fs::create_directories(folder("fifo"));
  // A FIFO named meta.json would block a plain open until a writer appears. The store must give up
  // on it with os error 22 instead, so the scan ends.
  ASSERT_EQ(::mkfifo((folder("fifo") / "meta.json").c_str(), 0600), 0);
  fs::create_directories(folder("over"));
  {
    std::ofstream f(folder("over") / "meta.json");
  }
  // 64 × 1024 × 1024 + 1 = 67108865 bytes, one byte over the 67108864 named in the expected
  // message.
  fs::resize_file(folder("over") / "meta.json", 64 * 1024 * 1024 + 1);  // sparse: no disk or memory taken

  auto list = scan_local_recordings(app(), std::nullopt);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, kId1);
  EXPECT_EQ((*list)[0].file_size_bytes, 4u);
  std::vector<std::string> skipped;
  for (const std::string& line : logs()) {
    if (line.rfind("WARN app_lib::recording::store [recording] skipping ", 0) == 0) skipped.push_back(line);
  }
  ASSERT_EQ(skipped.size(), 2u);
  // Sorting puts the "fifo" line before the "over" line, because both paths share the same prefix
  // up to the folder name.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_NE(skipped[0].find(folder("fifo").string() + ": read meta: Invalid argument (os error 22)"), std::string::npos)
      << skipped[0];
  EXPECT_NE(skipped[1].find(folder("over").string() + ": parse meta: the file is larger than 67108864 bytes"),
            std::string::npos)
      << skipped[1];
}

// Six folders share the startedAt "same", so only a stable sort can reproduce the
// directory_iterator order exactly.
TEST_F(LocalRecordingsTest, StableSortKeepsEnumerationOrderOfEqualStarts) {
  // Compare with the order the file system enumerates the folders in.
  for (int i = 0; i < 6; ++i) lay_out("r" + std::to_string(i), meta("id" + std::to_string(i), "recorded", "same"));
  std::vector<std::string> enumeration;
  for (const auto& entry : fs::directory_iterator(recordings()))
    enumeration.push_back("id" + entry.path().filename().string().substr(1));
  auto list = scan_local_recordings(app(), std::nullopt);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, enumeration);
}

// Only id, started_at and module_id are set. The output shows the defaults: state "recorded",
// durationMs 0 and interrupted false. fileSizeBytes is 7 from the second argument, and optional
// fields without a value get no key at all.
TEST_F(LocalRecordingsTest, SummaryJsonLeavesOutAbsentOptionals) {
  RecordingMeta m;
  m.id = kId1;
  m.started_at = "t";
  m.module_id = "mod";
  json::Writer w;
  write_json(w, summary_from_meta(m, 7));
  EXPECT_EQ(*std::move(w).finish(),
            R"({"id":"11111111-1111-4111-8111-111111111111","state":"recorded","startedAt":"t","durationMs":0,)"
            R"("fileSizeBytes":7,"moduleId":"mod","interrupted":false})");
}

TEST_F(LocalRecordingsTest, DeleteAndTheActiveRecordingLock) {
  RecordingManager manager;
  lay_out(kId1, meta(kId1, "recorded"), "audio");
  lay_out(kId2, meta(kId2, "recorded"), "audio");

  // Missing folder: success, nothing else made.
  ASSERT_TRUE(recording_delete_local(app(), manager, kId3).ok());
  EXPECT_FALSE(fs::exists(folder(kId3)));

  {
    // Writing an ActiveRecording for kId1 into manager.active is enough for the delete to refuse
    // it and for the listing to skip it.
    auto [sender, receiver] = worker_channel();
    *manager.active.lock() = ActiveRecording{std::move(sender), kId1, folder(kId1), WorkerThread()};
  }
  auto refused = recording_delete_local(app(), manager, kId1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot delete the active recording");
  EXPECT_TRUE(fs::exists(folder(kId1)));
  // The active recording is left out of the listing.
  auto list = recording_list_local(app(), manager);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, kId2);

  ASSERT_TRUE(recording_delete_local(app(), manager, kId2).ok());
  EXPECT_FALSE(fs::exists(folder(kId2)));
  // The id rule still applies when deleting through the manager, so a parent step is refused
  // before any path is touched.
  EXPECT_EQ(recording_delete_local(app(), manager, "../" + std::string(kId2)).error(), "invalid recording id");
}

TEST_F(LocalRecordingsTest, ReadAudioPartChecksItsRangeBeforeAllocating) {
  fs::create_directories(recordings());
  const fs::path file = recordings() / "audio.ogg";
  write_file(file, "0123456789");
  const std::string kShort = "read failed: failed to fill whole buffer";
  struct Case {
    std::uint64_t offset, length;
    std::string expected;  // bytes, or an error text starting with "!"
  };
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Worked cases: {8,3} asks for bytes 8 to 10, but the file ends after byte 9, so the read comes
  // up short. {50,0} succeeds with nothing even past the end. A length of kMax is not allocated up
  // front; the read fails short instead.
  const std::vector<Case> cases = {
      {0, 10, "0123456789"},
      {3, 4, "3456"},
      {9, 1, "9"},
      {10, 0, ""},
      {50, 0, ""},
      {10, 1, "!" + kShort},
      {8, 3, "!" + kShort},
      // A part number of 0 turns (n-1)*size into a huge offset; a huge
      // length must not be allocated.
      {kMax - 4, 5, "!seek failed: Invalid argument (os error 22)"},
      {5, kMax, "!" + kShort},
      {11, 1, "!" + kShort},
  };
  for (const Case& c : cases) {
    auto part = read_audio_part(file, c.offset, c.length);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(part.ok()) << c.offset << "+" << c.length;
      EXPECT_EQ(part.error(), c.expected.substr(1)) << c.offset << "+" << c.length;
    } else {
      ASSERT_TRUE(part.ok()) << c.offset << "+" << c.length << ": " << part.error();
      EXPECT_EQ(std::string(part->begin(), part->end()), c.expected);
    }
  }
  // A missing file fails at open, and that error is kept apart from the read errors.
  auto missing = read_audio_part(recordings() / "nope.ogg", 0, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to open audio file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorlin::recording::testing
