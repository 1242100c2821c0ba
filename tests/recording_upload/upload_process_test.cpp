// A real upload through the headless application's process: the development
// build uploads to the local service, survives a refused completion and
// resumes without sending accepted parts again; the production build refuses
// the local address.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/headless_process.h"
#include "support/temp_dir.h"
#include "support/upload_service.h"

namespace quorlin::recording {
namespace {

namespace fs = std::filesystem;
using test_support::UploadService;

// Fixed recording id: it names the folder under data/recordings, is written into meta.json, and
// must come back in the upload-complete payload.
constexpr const char* kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

fs::path lay_out(const fs::path& root, const std::string& audio) {
  fs::path folder = root / "data" / "recordings" / kId;
  fs::create_directories(folder);
  test_support::write_file(folder / "meta.json",
                           nlohmann::json{{"id", kId}, {"startedAt", "2026-03-04T05:06:07Z"}, {"durationMs", 3000},
                                          {"state", "recorded"}}
                               .dump());
  test_support::write_file(folder / "audio.ogg", audio);
  return folder;
}

nlohmann::json auth_for(const std::string& base) {
  return {{"accessToken", "tok"}, {"apiBaseUrl", base + "/"}, {"organizationId", nullptr}};
}

// Keeps only the output lines whose "event" field equals the given name, in the order the process
// printed them.
std::vector<nlohmann::ordered_json> lines_with(const testing::HeadlessProcess& p, const std::string& event) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : p.seen()) {
    if (line.contains("event") && line["event"] == event) out.push_back(line);
  }
  return out;
}

TEST(UploadProcess, ResumesAfterARefusedCompletionWithoutResendingParts) {
  test_support::TempDir dir("quorlin-upload-process");
  UploadService service;
  service.set_part_size(256 * 1024);
  service.start();
  // With 256 KiB parts over 3 MiB + 17 bytes, 12 full parts cover the 3 MiB and a 13th carries the
  // last 17 bytes, which is where the 13 parts checked below come from.
  std::string audio(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The copy lives in the test's temporary folder, not under the app root, so it outlives the app
  // deleting the recording after the upload.
  test_support::write_file(dir.path() / "original", audio);
  service.expect_file(dir.path() / "original");
  UploadService::Fault refuse;
  refuse.status = 500;
  refuse.body = "try again";
  // One fault on the completion endpoint: the first completion gets the 500 with "try again", and
  // the second goes through.
  service.add_fault(UploadService::Endpoint::kComplete, refuse);

  // The development build with a 10 s HTTP timeout; the second test shows the production build
  // refusing this same local address.
  testing::HeadlessProcess app(QUORLIN_HEADLESS_DEV_BIN, {"--http-timeout-ms", "10000"});
  fs::path folder = lay_out(app.root(), audio);

  // First run: all 13 parts are accepted and then the completion is refused, so the call fails and
  // exactly one error event repeats its message.
  auto first = app.call("recording_upload", {{"id", kId}, {"auth", auth_for(service.base())}});
  ASSERT_EQ(first["ok"], false) << first.dump();
  EXPECT_EQ(first["error"], "complete failed (500 Internal Server Error): try again");
  auto errors = lines_with(app, "recording:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["payload"].dump(),
            R"({"code":"upload_failed","message":"complete failed (500 Internal Server Error): try again"})");
  auto meta = nlohmann::json::parse(test_support::read_file(folder / "meta.json"));
  EXPECT_EQ(meta["state"], "upload_failed");
  // meta.json keeps state upload_failed and all 13 accepted parts, which lets the second run skip
  // every part.
  EXPECT_EQ(meta["completedParts"].size(), 13u);

  auto second = app.call("recording_upload", {{"id", kId}, {"auth", auth_for(service.base())}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  // The local copy is gone when the answer arrives, nothing awaited.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(second["value"].is_null());
  // One session across both runs: the second run resumes the saved session instead of creating
  // another.
  EXPECT_EQ(service.sessions_created(), 1u);
  for (const auto& [part, times] : service.parts_received("rec-1")) EXPECT_EQ(times, 1) << part;
  EXPECT_EQ(service.parts_received("rec-1").size(), 13u);
  // The refused completion never reached the check; the second did.
  ASSERT_EQ(service.completions().size(), 1u);
  EXPECT_TRUE(service.completions()[0].verified);
  // Two completion requests reached the service: the refused one and the verified one.
  EXPECT_EQ(service.requests_to("POST", "/meeting-recordings/rec-1/complete").size(), 2u);
  // With the folder gone, the local recording list is empty.
  auto listed = app.call("recording_list_local");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["value"], nlohmann::json::array());
  auto done = lines_with(app, "recording:upload-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["payload"].dump(), std::string(R"({"recordingId":")") + kId + R"(","apiRecordingId":"rec-1"})");
  auto progress = lines_with(app, "recording:upload-progress");
  ASSERT_EQ(progress.size(), 14u + 1u);  // the first run's 1 + 13; the second run's one
  // The last progress event reports the whole file, 3 145 745 bytes.
  EXPECT_EQ(progress.back()["payload"]["uploadedBytes"], audio.size());
  EXPECT_EQ(app.finish(), 0);
}

// The production build refuses before sending any HTTP request and without a recording:error
// event, so the refusal reaches the caller only as the reply's error.
TEST(UploadProcess, TheProductionBuildRefusesLocalAddresses) {
  test_support::TempDir dir("quorlin-upload-process");
  UploadService service;
  service.start();
  testing::HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  lay_out(app.root(), "abc");
  auto reply = app.call("recording_upload", {{"id", kId}, {"auth", auth_for(service.base())}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "Recordings can only upload to the Quorlin API");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(lines_with(app, "recording:error").empty());
}

}  // namespace
}  // namespace quorlin::recording
