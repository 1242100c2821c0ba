/*
 * Tests the repair of recordings left behind by an earlier run, using folders laid out by hand
 * through the fixture. repair_recordings rewrites unfinished states, moves a leftover resume
 * source over audio.ogg, removes folders that hold neither loadable metadata nor audio, and lists
 * the recordings that are not uploaded. start_orphan_scan runs the same scan once, five seconds
 * after start on the platform's clock, and emits recording:orphans-found with the listing.
 * scan_orphan_recordings emits nothing when there is nothing to report or the scan fails.
 */
#include "recording/repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_fixture.h"

namespace quorlin::recording::testing {
namespace {

using namespace std::chrono_literals;

class RepairTest : public RecordingFixture {
 protected:
  // Parses meta.json as it is on disk, to see which keys a rewrite kept.
  nlohmann::json stored(const std::string& name) {
    return nlohmann::json::parse(read_file(folder(name) / "meta.json"));
  }
  // Counts the log lines that begin with prefix; each line carries its level, target and the
  // [recording] tag.
  int count_logs(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : logs()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(RepairTest, StateTable) {
  struct Row {
    std::string stored;
    std::string repaired;  // empty: file left as it was
    bool interrupted;
  };
  // Recording, paused and finalizing become recorded with interrupted set, and uploading becomes
  // upload_failed. Matching is exact, so "Recording" and "weird" are left untouched.
  const std::vector<Row> rows = {
      {"recording", "recorded", true},  {"paused", "recorded", true}, {"finalizing", "recorded", true},
      {"uploading", "upload_failed", false}, {"Recording", "", false}, {"recorded", "", false},
      {"upload_failed", "", false},     {"uploaded", "", false},      {"weird", "", false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    nlohmann::json m = meta("id-" + std::to_string(i), rows[i].stored, "s");
    m["unknownKey"] = 1;  // a rewrite drops it; an untouched file keeps it
    lay_out("f" + std::to_string(i), m, "a");
  }
  auto list = repair_recordings(app());
  ASSERT_TRUE(list.ok()) << list.error();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const nlohmann::json now = stored("f" + std::to_string(i));
    if (rows[i].repaired.empty()) {
      EXPECT_EQ(now["state"], rows[i].stored);
      EXPECT_TRUE(now.contains("unknownKey")) << rows[i].stored << " was rewritten";
    } else {
      EXPECT_EQ(now["state"], rows[i].repaired);
      EXPECT_EQ(now["interrupted"], rows[i].interrupted);
      EXPECT_FALSE(now.contains("unknownKey"));
      EXPECT_EQ(count_logs("INFO app_lib::recording::store [recording] repairing orphan id-" + std::to_string(i) +
                           " (" + rows[i].stored + " -> " + rows[i].repaired + ")"),
                1);
    }
  }
  // Four rewrites, one log line each.
  EXPECT_EQ(count_logs("INFO app_lib::recording::store [recording] repairing orphan"), 4);
  // Nine folders give eight entries: the unknown states are listed too.
  EXPECT_EQ(list->size(), rows.size() - 1) << "all but the uploaded one are listed";

  // A second run changes nothing.
  std::vector<std::string> before;
  // Snapshots every file so the second run can be shown to change no byte.
  for (std::size_t i = 0; i < rows.size(); ++i) before.push_back(read_file(folder("f" + std::to_string(i)) / "meta.json"));
  ASSERT_TRUE(repair_recordings(app()).ok());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(read_file(folder("f" + std::to_string(i)) / "meta.json"), before[i]);
  EXPECT_EQ(count_logs("INFO app_lib::recording::store [recording] repairing orphan"), 4);
}

TEST_F(RepairTest, UploadingKeepsInterruptedAsStored) {
  nlohmann::json m = meta(kId1, "uploading");
  // An interrupted upload keeps the interrupted value it had, unlike the capture states.
  m["interrupted"] = false;
  lay_out(kId1, m, "a");
  ASSERT_TRUE(repair_recordings(app()).ok());
  EXPECT_EQ(stored(kId1)["state"], "upload_failed");
  EXPECT_EQ(stored(kId1)["interrupted"], false);
}

TEST_F(RepairTest, ResumeSourceReplacesTheAudio) {
  lay_out(kId1, meta(kId1, "recording"), "old audio");
  write_file(folder(kId1) / "audio.resume-source.ogg", "the resumed audio");
  auto list = repair_recordings(app());
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(fs::exists(folder(kId1) / "audio.resume-source.ogg"));
  EXPECT_EQ(read_file(folder(kId1) / "audio.ogg"), "the resumed audio");
  ASSERT_EQ(list->size(), 1u);
  // 17 is the length of "the resumed audio": the size is read after the move, not from the old
  // 9-byte audio.
  EXPECT_EQ((*list)[0].file_size_bytes, 17u);
  EXPECT_EQ((*list)[0].state, "recorded");
  EXPECT_TRUE((*list)[0].interrupted);
}

TEST_F(RepairTest, FolderRemovalRules) {
  fs::create_directories(folder("no-meta-no-audio"));
  fs::create_directories(folder("no-meta-empty-audio"));
  write_file(folder("no-meta-empty-audio") / "audio.ogg", "");
  fs::create_directories(folder("bad-meta-no-audio"));
  write_file(folder("bad-meta-no-audio") / "meta.json", "[1");
  fs::create_directories(folder("no-meta-with-audio"));
  write_file(folder("no-meta-with-audio") / "audio.ogg", "data");
  fs::create_directories(folder("no-meta-resume-only"));
  write_file(folder("no-meta-resume-only") / "audio.resume-source.ogg", "data");
  write_file(recordings() / "plain-file", "x");

  // The list is empty because none of these folders has loadable metadata. Folders with no bytes
  // of audio are removed, folders with audio are kept, and the plain file is ignored.
  auto list = repair_recordings(app());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(folder("no-meta-no-audio")));
  EXPECT_FALSE(fs::exists(folder("no-meta-empty-audio")));
  EXPECT_FALSE(fs::exists(folder("bad-meta-no-audio")));
  EXPECT_TRUE(fs::exists(folder("no-meta-with-audio") / "audio.ogg"));
  // The resume source was moved over the (missing) audio and keeps the folder.
  EXPECT_EQ(read_file(folder("no-meta-resume-only") / "audio.ogg"), "data");
  EXPECT_EQ(read_file(recordings() / "plain-file"), "x");
  // The folder kept without metadata is logged once as skipped.
  EXPECT_EQ(count_logs("WARN app_lib::recording::store [recording] skipping " + folder("no-meta-with-audio").string()),
            1);

  // A second run removes and logs nothing new.
  ASSERT_TRUE(repair_recordings(app()).ok());
  EXPECT_TRUE(fs::exists(folder("no-meta-with-audio")));
  EXPECT_TRUE(fs::exists(folder("no-meta-resume-only")));
}

TEST_F(RepairTest, AResumeSourceWithBytesAlwaysKeepsItsFolder) {
  // When the resume source could not be moved, it may be the only copy of
  // the audio: a folder without loadable metadata and without audio.ogg is
  // still kept while the resume source holds bytes.
  fs::create_directories(folder("x"));
  write_file(folder("x") / "audio.resume-source.ogg", "only copy");
  // Holds audio when either audio.ogg or the resume source has bytes; both empty counts as none.
  EXPECT_TRUE(holds_audio(folder("x")));
  write_file(folder("x") / "audio.resume-source.ogg", "");
  write_file(folder("x") / "audio.ogg", "");
  EXPECT_FALSE(holds_audio(folder("x")));
  write_file(folder("x") / "audio.ogg", "a");
  EXPECT_TRUE(holds_audio(folder("x")));
}

TEST_F(RepairTest, FailedRestoreIsLoggedAndTheMetadataStillRepaired) {
  lay_out(kId1, meta(kId1, "paused"));
  write_file(folder(kId1) / "audio.resume-source.ogg", "new");
  // A non-empty folder at audio.ogg makes the move fail, so the resume source stays where it is.
  fs::create_directories(folder(kId1) / "audio.ogg" / "in-the-way");  // a folder cannot be replaced by a file
  ASSERT_TRUE(repair_recordings(app()).ok());
  EXPECT_EQ(read_file(folder(kId1) / "audio.resume-source.ogg"), "new");
  // The failed restore does not stop the state repair.
  EXPECT_EQ(stored(kId1)["state"], "recorded");
  EXPECT_EQ(count_logs("ERROR app_lib::recording::store [recording] failed to restore " +
                       (folder(kId1) / "audio.resume-source.ogg").string() + ": "),
            1);
}

TEST_F(RepairTest, ScanRunsFiveSecondsAfterStartAndReportsTheListing) {
  lay_out(kId1, meta(kId1, "recording", "2026-01-02"), "0123456789");
  lay_out(kId2, meta(kId2, "uploaded", "2026-01-03"), "x");
  // The scan starts from a task on the app's runtime; settle lets it reach its wait before the
  // clock moves.
  app().runtime().spawn([app = app()] { start_orphan_scan(app); });
  ASSERT_TRUE(platform_->settle());
  // One millisecond short of five seconds: nothing is emitted or repaired yet.
  platform_->advance(4999ms);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(stored(kId1)["state"], "recording") << "nothing is repaired before 5 s";
  platform_->advance(1ms);
  ASSERT_TRUE(platform_->settle());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "recording:orphans-found");
  // Only the recording that is not uploaded is reported, already repaired to recorded with
  // interrupted true. Its fileSizeBytes of 10 is the length of "0123456789", and the key order is
  // fixed.
  EXPECT_EQ(ev[0].payload.dump(),
            R"([{"id":"11111111-1111-4111-8111-111111111111","state":"recorded","startedAt":"2026-01-02",)"
            R"("durationMs":0,"fileSizeBytes":10,"interrupted":true}])");
  EXPECT_EQ(count_logs("INFO app_lib::recording [recording] found 1 local recording(s)"), 1);
  // It runs once.
  platform_->advance(60s);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(RepairTest, ScanWithNothingOrAFailureEmitsNothing) {
  // Called directly, with no delay. It creates the empty recordings folder and reports nothing.
  scan_orphan_recordings(app());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(fs::is_directory(recordings()));

  fs::remove_all(recordings());
  // A file at the recordings path makes creating the folder fail; the failure becomes a warning,
  // not an event.
  write_file(recordings(), "in the way");
  scan_orphan_recordings(app());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(count_logs("WARN app_lib::recording [recording] orphan scan failed: failed to create recordings dir: "), 1);
}

}  // namespace
}  // namespace quorlin::recording::testing
