// The recording commands end to end through the headless application, over
// recordings laid out by hand in its data folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"

using quorlin::testing::HeadlessProcess;

namespace {

// kNew has the later startedAt, and the expected listing puts it ahead of kOld.
constexpr const char* kOld = "11111111-1111-4111-8111-111111111111";
constexpr const char* kNew = "22222222-2222-4222-8222-222222222222";

// Writes meta.json always, but audio.ogg only when audio is non-empty. A recording laid out with
// an empty string therefore has no audio file, and the listing reports its fileSizeBytes as 0.
// kOld's five bytes give 5.
void lay_out(const std::filesystem::path& folder, const std::string& meta, const std::string& audio) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "meta.json") << meta;
  if (!audio.empty()) std::ofstream(folder / "audio.ogg") << audio;
}

}  // namespace

TEST(HeadlessRecordingTest, LocalRecordingsRepairAndAnswers) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const auto recordings = app.root() / "data" / "recordings";
  // kOld is left mid-upload with audio; kNew is left mid-capture with an eventId and no audio.
  lay_out(recordings / kOld, R"({"id":")" + std::string(kOld) + R"(","startedAt":"2026-01-01","state":"uploading"})",
          "12345");
  lay_out(recordings / kNew,
          R"({"id":")" + std::string(kNew) + R"(","startedAt":"2026-02-01","state":"recording","eventId":"ev"})", "");

  // At virtual time zero the start-up repair has not run yet, so the states come back as written
  // and every entry has interrupted false.
  auto list = app.call("recording_list_local");
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["value"].dump(),
            R"([{"id":")" + std::string(kNew) +
                R"(","state":"recording","startedAt":"2026-02-01","durationMs":0,"fileSizeBytes":0,"eventId":"ev",)"
                R"("interrupted":false},{"id":")" + std::string(kOld) +
                R"(","state":"uploading","startedAt":"2026-01-01","durationMs":0,"fileSizeBytes":5,"interrupted":false}])");

  // The start-up repair at 5 s.
  app.send({{"advance_ms", 5000}});
  // After the repair no recording is active, so every field of the state is idle, zero or null.
  auto state = app.call("recording_get_state");
  EXPECT_EQ(state["value"].dump(),
            R"({"state":"idle","recordingId":null,"startedAt":null,"durationMs":0,"moduleType":null,"moduleId":null,"eventId":null})");
  // The repair reports both recordings in one event. The one left mid-capture comes back as
  // recorded and interrupted, and the one left mid-upload comes back as upload_failed. The found
  // flag catches the case where the event never appears, which the loop alone would pass silently.
  bool found = false;
  for (const auto& line : app.seen()) {
    if (line.contains("event") && line["event"] == "recording:orphans-found") {
      found = true;
      ASSERT_EQ(line["payload"].size(), 2u);
      EXPECT_EQ(line["payload"][0]["state"], "recorded");
      EXPECT_EQ(line["payload"][0]["interrupted"], true);
      EXPECT_EQ(line["payload"][1]["state"], "upload_failed");
    }
  }
  EXPECT_TRUE(found);

  // The headless platform cannot record, so start is refused with the platform reason, and stop
  // and pause find nothing active.
  EXPECT_EQ(app.call("recording_start", {{"options", {{"eventId", "e"}}}})["error"],
            "recording is not supported on this device (platform)");
  EXPECT_EQ(app.call("recording_stop")["error"], "no active recording");
  EXPECT_EQ(app.call("recording_pause")["error"], "no active recording");
  // This id differs from kOld only in its last character, an uppercase A, and is refused as
  // invalid.
  EXPECT_EQ(app.call("recording_delete_local", {{"id", "11111111-1111-4111-8111-11111111111A"}})["error"],
            "invalid recording id");
  // Deleting removes the recording's whole folder, leaving one entry in the listing.
  EXPECT_EQ(app.call("recording_delete_local", {{"id", kOld}})["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(recordings / kOld));
  EXPECT_EQ(app.call("recording_list_local")["value"].size(), 1u);

  // The list is empty until audio_input supplies endpoints. Of the three supplied, only the named
  // one without a render flow is listed, and it is marked default because default names it.
  EXPECT_EQ(app.call("recording_list_mic_devices")["value"].dump(), "[]");
  app.send({{"audio_input",
             {{"endpoints", {{{"name", "Desk Mic"}}, {{"name", nullptr}}, {{"name", "Speakers"}, {"flow", "render"}}}},
              {"default", "Desk Mic"}}}});
  EXPECT_EQ(app.call("recording_list_mic_devices")["value"].dump(),
            R"([{"id":"Desk Mic","name":"Desk Mic","isDefault":true}])");
  EXPECT_EQ(app.call("recording_request_mic_permission")["value"], "granted");
  EXPECT_EQ(app.call("recording_request_screen_permission")["value"], "denied");
  EXPECT_EQ(app.call("recording_caption_model_download")["error"], "live captions are not supported on this platform");
  EXPECT_EQ(app.call("recording_get_support")["value"].dump(),
            R"({"supported":false,"reason":"platform","systemAudio":false,"systemAudioMode":"none"})");
  // finish returns the process's exit status, and 0 is expected.
  EXPECT_EQ(app.finish(), 0);
}
