// The uploader against a real local service, through the real HTTP client.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "upload_fixture.h"

namespace quorlin::recording::testing {
namespace {

// Marks a file immutable or not; false when the file system or the
// process's privileges do not allow it.
bool set_immutable(const fs::path& file, bool on) {
  // O_RDONLY is enough for the flag ioctls, and once the open succeeds the descriptor is closed on
  // every path.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes and every other
  // attribute bit is written back as it was.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Part numbers that a part-urls request asked for, read from the partNumbers array of its JSON
// body.
std::vector<std::uint32_t> numbers_of(const UploadService::Recorded& r) {
  return nlohmann::json::parse(r.body)["partNumbers"].get<std::vector<std::uint32_t>>();
}

// PartPlan splits size bytes into parts numbered from 1. 21 bytes at 10 give 3 parts, the last of
// 1 byte, and 20 give 2 with a full last part. A part size of 0 behaves like 1 (5 bytes, 5 parts).
// offset(2) is always one step in.
TEST(PartPlanTest, Geometry) {
  struct Case {
    std::uint64_t size, part_size, count, last;
  };
  const Case cases[] = {{21, 10, 3, 1}, {20, 10, 2, 10}, {5, 0, 5, 1}, {1, 10, 1, 1}, {25, 1, 25, 1}};
  for (const auto& c : cases) {
    PartPlan plan(c.size, c.part_size);
    EXPECT_EQ(plan.count, c.count) << c.size << "/" << c.part_size;
    EXPECT_EQ(plan.length(static_cast<std::uint32_t>(c.count)), c.last);
    EXPECT_EQ(plan.offset(2), plan.step);
  }
}

using UploadTest = UploadFixture;

TEST_F(UploadTest, FreshUploadInBatchesOfTenEndsVerifiedAndRemovesTheFolder) {
  service_.set_part_size(4);
  lay_out(pattern(99));  // 25 parts, the last of 3 bytes
  ASSERT_TRUE(upload().ok());

  auto creates = service_.requests_to("POST", "/meeting-recordings");
  ASSERT_GE(creates.size(), 1u);
  // part-urls asks for at most ten part numbers per request, so 25 parts take batches of 10, 10
  // and 5.
  auto batches = service_.requests_to("POST", "/meeting-recordings/rec-1/part-urls");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(numbers_of(batches[0]), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(numbers_of(batches[1]), (std::vector<std::uint32_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(numbers_of(batches[2]), (std::vector<std::uint32_t>{21, 22, 23, 24, 25}));
  // The base's trailing slashes are gone.
  EXPECT_EQ(batches[0].target, "/meeting-recordings/rec-1/part-urls");

  auto completions = service_.completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].verified);
  EXPECT_TRUE(completions[0].body.starts_with(R"({"durationSeconds":61,"parts":[{"etag":"etag-1-)"))
      << completions[0].body;
  // The folder is deleted only after the verified completion.
  EXPECT_FALSE(fs::exists(folder()));

  // A progress event before the first part and after each one, each after
  // meta.json holds that progress; then the completion.
  auto progress = events("recording:upload-progress");
  // 26 = the event at 0 bytes plus one for each of the 25 parts.
  ASSERT_EQ(progress.size(), 26u);
  EXPECT_EQ(progress[0].raw, R"({"recordingId":")" + std::string(kId) + R"(","uploadedBytes":0,"totalBytes":99})");
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].payload["uploadedBytes"], progress[i].meta_on_disk["uploadedBytes"]);
    EXPECT_EQ(progress[i].meta_on_disk["completedParts"].size(), i);
  }
  // The last event reports all 99 bytes.
  EXPECT_EQ(progress.back().payload["uploadedBytes"], 99);
  auto done = events("recording:upload-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, (nlohmann::json{{"recordingId", kId}, {"apiRecordingId", "rec-1"}}));
  // meta.json already says uploaded by the time the completion event is seen.
  EXPECT_EQ(done[0].meta_on_disk["state"], "uploaded");
}

TEST_F(UploadTest, ResumeSendsOnlyTheMissingParts) {
  service_.set_part_size(10);
  // 35 bytes at 10 per part give parts of 10, 10, 10 and 5; with 2 and 4 left out, the first run
  // saves 20 bytes.
  lay_out(pattern(35));  // 4 parts
  // The service leaves out parts 2 and 4: 1 and 3 are accepted, and the
  // completion is refused.
  service_.add_fault(Endpoint::kPartUrls, part_list_fault({2, 4}));
  Status first = upload();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "complete failed (400 Bad Request): {\"error\":\"expected 4 parts\"}");
  nlohmann::json meta = meta_on_disk();
  EXPECT_EQ(meta["uploadedBytes"], 20);
  // Requests are cleared but events are not, so the second run's events are counted from
  // events_before.
  service_.clear_requests();
  std::size_t events_before = events("recording:upload-progress").size();

  ASSERT_TRUE(upload().ok());
  for (const auto& r : service_.requests()) EXPECT_NE(r.target, "/meeting-recordings");  // no new session
  auto batches = service_.requests_to("POST", "/meeting-recordings/rec-1/part-urls");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(numbers_of(batches[0]), (std::vector<std::uint32_t>{2, 4}));
  auto progress = events("recording:upload-progress");
  // Three events: one at the saved 20 bytes before any part, then one after each of the two
  // missing parts, ending at 35.
  ASSERT_EQ(progress.size(), events_before + 3);
  EXPECT_EQ(progress[events_before].payload["uploadedBytes"], 20);
  EXPECT_EQ(progress.back().payload["uploadedBytes"], 35);
  EXPECT_EQ(service_.parts_received("rec-1"), (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  // Accepted in the order 1, 3, 2, 4; completed in ascending order.
  auto done = service_.completions().back();
  EXPECT_TRUE(done.verified);
  auto numbers = nlohmann::json::parse(done.body)["parts"];
  // Entry i has partNumber i + 1, so the list is sorted and has no gaps.
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i]["partNumber"], i + 1);
}

TEST_F(UploadTest, RetriesWaitOneThenTwoSecondsOnTheRuntimeClock) {
  // One 50-byte part: the first two PUTs get 500, and the third gets an ETag of abc in quotes.
  service_.set_part_size(100);
  lay_out(pattern(50));
  service_.add_fault(Endpoint::kPart, status_fault(500));
  service_.add_fault(Endpoint::kPart, status_fault(500));
  service_.add_fault(Endpoint::kPart, etag_fault(std::string("\"abc\"")));
  // start_upload returns a future, and the waits between attempts only elapse as
  // platform_->advance moves the runtime's clock.
  auto f = start_upload();
  auto puts = [&] { return service_.requests_to("PUT", "/parts/").size(); };
  platform_->settle();
  EXPECT_EQ(puts(), 1u);
  // The second attempt comes only once a full 1000 ms has passed, and the third after 2000 ms
  // more.
  platform_->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(puts(), 1u);
  platform_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(puts(), 2u);
  platform_->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(puts(), 2u);
  platform_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(puts(), 3u);
  Status st = finish(f);
  ASSERT_FALSE(st.ok());  // the service keeps its own tag, so it refuses "abc"
  // The surrounding quotes are stripped from the tag before it is saved as the part's etag.
  EXPECT_EQ(meta_on_disk()["completedParts"], (nlohmann::json::parse(R"([{"partNumber":1,"etag":"abc"}])")));
}

TEST_F(UploadTest, ThirdFailedAttemptEndsTheRunWithItsText) {
  struct Case {
    Fault fault;
    std::string error;
  };
  // An absent ETag, one made only of quote marks, and one with bytes outside ASCII are all
  // reported as missing.
  const Case cases[] = {
      {status_fault(503), "part upload failed with status 503 Service Unavailable"},
      {status_fault(599), "part upload failed with status 599 <unknown status code>"},
      {etag_fault(std::nullopt), "part upload response missing ETag header"},
      {etag_fault(std::string("\"\"\"")), "part upload response missing ETag header"},
      {etag_fault(std::string("caf\xC3\xA9")), "part upload response missing ETag header"},
  };
  service_.set_part_size(100);
  for (const auto& c : cases) {
    lay_out(pattern(50));
    // Three failing attempts in a row, so the run ends with the third one's text.
    for (int i = 0; i < 3; ++i) service_.add_fault(Endpoint::kPart, c.fault);
    auto f = start_upload();
    Status st = finish(f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    // The run had already marked the recording uploading, and the failure leaves that state in
    // place.
    EXPECT_EQ(meta_on_disk()["state"], "uploading");
    // Requests and the folder are reset so that the next case lays out and uploads from scratch.
    service_.clear_requests();
    fs::remove_all(folder());
  }
}

TEST_F(UploadTest, APartThatCannotBeReadEndsTheRunWithTheReadsMessage) {
  struct Case {
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  // Cutting the file to 5 bytes leaves the 10-byte first part short, while removing the file makes
  // the open fail.
  const Case cases[] = {
      {[](const fs::path& audio) { fs::resize_file(audio, 5); }, "read failed: failed to fill whole buffer"},
      {[](const fs::path& audio) { fs::remove(audio); },
       "failed to open audio file: No such file or directory (os error 2)"},
  };
  service_.set_part_size(10);
  for (const auto& c : cases) {
    lay_out(pattern(25));
    // The file changes after its size was measured, before the first part.
    on_event([&](const Event& e) {
      // The event at 0 bytes comes before the first part is read, so that read sees the spoiled
      // file.
      if (e.name == "recording:upload-progress" && e.payload["uploadedBytes"] == 0) c.spoil(folder() / "audio.ogg");
    });
    Status st = upload();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    // No PUT was sent, because the part failed to read before any request was made.
    EXPECT_TRUE(service_.requests_to("PUT", "/parts/").empty());
    EXPECT_EQ(meta_on_disk()["state"], "uploading");
    // The hook is removed so it cannot touch the next case's file.
    on_event(nullptr);
    service_.clear_requests();
    fs::remove_all(folder());
  }
}

TEST_F(UploadTest, APartThatCannotBeReadWhileItIsSentIsNotRetried) {
  service_.set_part_size(100);
  lay_out(pattern(50));
  service_.add_fault(Endpoint::kPart, status_fault(500));
  auto f = start_upload();
  platform_->settle();
  // One 50-byte part: the first PUT gets a 500, and the upload then waits one second.
  ASSERT_EQ(service_.requests_to("PUT", "/parts/").size(), 1u);
  // The file shrinks during the pause after the first attempt: the second
  // attempt cannot read the part, and no third attempt follows.
  fs::resize_file(folder() / "audio.ogg", 20);
  // After the one-second wait, reading the 50-byte part from a 20-byte file fails, and the run
  // ends without a further retry.
  platform_->advance(std::chrono::milliseconds(1000));
  platform_->settle();
  // The future is ready with no further clock advance, so no third attempt is waiting.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Status st = f.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "read failed: failed to fill whole buffer");
  // No part was ever accepted, so meta.json has no completedParts.
  EXPECT_TRUE(meta_on_disk()["completedParts"].is_null());
}

TEST_F(UploadTest, AFailedSaveEndsTheRunWithItsMessage) {
  service_.set_part_size(10);
  lay_out(pattern(45));  // 5 parts
  // After the first part's event, meta.json becomes a folder, so the second
  // part's save cannot replace it.
  on_event([&](const Event& e) {
    if (e.name == "recording:upload-progress" && e.payload["uploadedBytes"] == 10) {
      fs::remove(folder() / "meta.json");
      fs::create_directories(folder() / "meta.json" / "in-the-way");
    }
  });
  Status st = upload();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("rename meta: ")) << st.error();
  // The second part's event never came, nor any after it.
  auto progress = events("recording:upload-progress");
  // Only the events at 0 and at 10 bytes were emitted.
  ASSERT_EQ(progress.size(), 2u);
  // The failed save ends the run before any completion is asked for.
  EXPECT_TRUE(service_.requests_to("POST", "/meeting-recordings/rec-1/complete").empty());
  EXPECT_LE(service_.requests_to("PUT", "/parts/").size(), 3u);
}

TEST_F(UploadTest, AFolderThatCannotBeRemovedIsLoggedWithTheSystemsError) {
  service_.set_part_size(100);
  lay_out(pattern(50));
  // An immutable audio file cannot be unlinked, not even by root.
  const fs::path audio = folder() / "audio.ogg";
  // Skipped where the flag cannot be set, such as on a file system without it or without the
  // privilege.
  if (!set_immutable(audio, true)) GTEST_SKIP() << "the file system cannot mark files immutable";
  Status st = upload();
  // The flag is cleared before any assertion, so a failed check cannot leave a file that the
  // temporary folder is unable to delete.
  set_immutable(audio, false);
  // A folder that cannot be deleted does not fail the upload: the state is uploaded, and only a
  // warning with the system's error is logged.
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(meta_on_disk()["state"], "uploaded");
  auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string("WARN app_lib::recording::upload [recording] failed to delete local recording ") +
                          kId + ": Operation not permitted (os error 1)"),
            lines.end());
}

TEST_F(UploadTest, TimeOutsAndCutRepliesAreRetried) {
  service_.set_part_size(100);
  lay_out(pattern(50));
  // The first attempt waits out a 30 s delay and the second gets a reply cut short. Each costs one
  // attempt, so the part is sent three times and the upload still succeeds.
  service_.add_fault(Endpoint::kPart, delay_fault(std::chrono::seconds(30)));
  service_.add_fault(Endpoint::kPart, cut_fault());
  ASSERT_TRUE(upload().ok());
  EXPECT_EQ(service_.requests_to("PUT", "/parts/").size(), 3u);
  EXPECT_TRUE(service_.completions().back().verified);
}

TEST_F(UploadTest, SessionIsRecreatedOnlyBeforeAPartIsAccepted) {
  service_.set_part_size(10);
  lay_out(pattern(25));
  // A 404 on part-urls before any part is accepted makes the uploader create a new session and
  // carry on, giving 2 sessions.
  service_.add_fault(Endpoint::kPartUrls, status_fault(404, "no such upload"));
  ASSERT_TRUE(upload().ok());
  EXPECT_EQ(service_.sessions_created(), 2u);
  auto warns = logs();
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "WARN app_lib::recording::upload [recording] part-urls failed (part-urls failed (404 Not "
                      "Found): no such upload), recreating upload session"),
            warns.end());

  // With a part accepted, the same refusal ends the run.
  service_.clear_requests();
  lay_out(pattern(25));
  service_.set_part_size(10);
  // Parts 2 and 3 are left out, so only part 1 is accepted and the completion is refused.
  service_.add_fault(Endpoint::kPartUrls, part_list_fault({2, 3}));
  // The next run's part-urls 404 comes with part 1 already accepted. No new session is made, and
  // the 400-byte body is cut to 300 in the error.
  service_.add_fault(Endpoint::kPartUrls, status_fault(404, std::string(400, 'e')));
  Status st = upload();
  // Part 1 was sent; 2 and 3 were left out by the service, and the completion was refused.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "complete failed (400 Bad Request): {\"error\":\"expected 3 parts\"}");
  st = upload();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "part-urls failed (404 Not Found): " + std::string(300, 'e'));
  // 3 = the first half's 2 sessions plus the one made in this half, which its second run reused.
  EXPECT_EQ(service_.sessions_created(), 3u);
}

TEST_F(UploadTest, IncompletePartListAfterAcceptedPartsEndsTheRun) {
  service_.set_part_size(1);
  lay_out(pattern(11));  // two batches: 10 parts, then 1
  // The empty Fault leaves the first part-urls reply as it is, so the cut JSON becomes the reply
  // to the second batch.
  service_.add_fault(Endpoint::kPartUrls, Fault{});
  service_.add_fault(Endpoint::kPartUrls, json_fault(R"([{"partNumber":11,)"));
  Status st = upload();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "invalid part-urls response: error decoding response body");
  // The ten parts of the first batch stay saved, and no new session is made once parts have been
  // accepted.
  EXPECT_EQ(meta_on_disk()["completedParts"].size(), 10u);
  EXPECT_EQ(service_.sessions_created(), 1u);
}

TEST_F(UploadTest, RecreationIsBounded) {
  service_.set_part_size(10);
  lay_out(pattern(25));
  // More faults are queued than the uploader consumes, because it stops after three recreations.
  for (int i = 0; i < 10; ++i) service_.add_fault(Endpoint::kPartUrls, status_fault(500, "down"));
  Status st = upload();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "part-urls failed (500 Internal Server Error): down");
  EXPECT_EQ(service_.sessions_created(), 4u);  // the first and three new ones
  // One part-urls request per session, and each one is refused.
  EXPECT_EQ(service_.requests_to("POST", "/meeting-recordings/").size(), 4u);
}

TEST_F(UploadTest, PartNumbersOutsideTheFileFailTheUpload) {
  service_.set_part_size(10);
  // 25 bytes give 3 parts, numbered 1 to 3. 0, 4 and the largest 32-bit value all fall outside and
  // end the run with the same message.
  for (std::uint32_t bad : {0u, 4u, 4294967295u}) {
    lay_out(pattern(25));
    service_.add_fault(Endpoint::kPartUrls, part_list_fault({}, {}, {bad}));
    Status st = upload();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "the service named part " + std::to_string(bad) + ", which this recording of 3 parts does not have");
    fs::remove_all(folder());
  }
}

TEST_F(UploadTest, RepeatedPartsAreSentTwiceAndCompletedSorted) {
  service_.set_part_size(10);
  lay_out(pattern(25));
  service_.add_fault(Endpoint::kPartUrls, part_list_fault({}, {2}));
  // Part 2 is listed twice and sent twice, and the completion is refused.
  ASSERT_FALSE(upload().ok());  // the service refuses a list with part 2 twice
  EXPECT_EQ(service_.parts_received("rec-1"), (std::map<std::uint32_t, int>{{1, 1}, {2, 2}, {3, 1}}));
  auto parts = meta_on_disk()["completedParts"];
  // Four completed entries and 35 uploaded bytes (10 + 10 + 10 + 5), more than the 25-byte file,
  // because the repeated part is counted again.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(meta_on_disk()["uploadedBytes"], 35);
}

TEST_F(UploadTest, RequestsCarryCredentialsOnlyToTheService) {
  service_.set_part_size(100);
  // The prefix holds a slash, a non-ASCII letter, a space, a question mark and a hash, all of
  // which must be percent-encoded in a path.
  service_.set_session_prefix("rec/ü ?#");
  lay_out(pattern(50), {{"eventContext", {{"title", "Weekly \"sync\""}, {"b", 1}}},
                        {"summaryTemplate", "notes"},
                        {"moduleType", "project"},
                        {"moduleId", ""},
                        {"eventId", "ev-1"}});
  Status st = upload();
  ASSERT_TRUE(st.ok()) << st.error();
  for (const auto& r : service_.requests()) {
    // PUTs go to the presigned part URLs with none of the service's credentials, no content type
    // and no Expect header, only the 50-byte length.
    if (r.method == "PUT") {
      EXPECT_FALSE(r.header("authorization")) << r.target;
      EXPECT_FALSE(r.header("x-organization-id"));
      EXPECT_FALSE(r.header("content-type"));
      EXPECT_FALSE(r.header("expect"));
      EXPECT_EQ(r.header("content-length"), "50");
    } else {
      EXPECT_EQ(r.header("authorization"), "Bearer tok-secret") << r.target;
      EXPECT_EQ(r.header("x-organization-id"), "org-7");
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
  auto create = service_.requests_to("POST", "/meeting-recordings").front();
  EXPECT_EQ(create.target, "/meeting-recordings");
  // Keys come out sorted. eventContext's fields appear under metadata.event, its title becomes the
  // session title, and the empty moduleId is kept.
  EXPECT_EQ(create.body,
            std::string(R"({"durationSeconds":61,"eventId":"ev-1","fileName":"recording-)") + kId +
                R"(.ogg","fileSize":50,"metadata":{"appVersion":"1.0.33","event":{"b":1,"title":"Weekly \"sync\""},)"
                R"("source":"desktop","summaryTemplate":"notes"},"mimeType":"audio/ogg","moduleId":"",)"
                R"("moduleType":"project","recordedAt":"2026-01-02T03:04:05Z","title":"Weekly \"sync\""})");
  // The session id is one path segment.
  auto urls = service_.requests_to("POST", "/meeting-recordings/rec/");
  ASSERT_EQ(urls.size(), 2u);
  // The id the service returned is the prefix with 1 appended.
  EXPECT_EQ(urls[0].target, "/meeting-recordings/rec%2F%C3%BC%20%3F%231/part-urls");
  EXPECT_EQ(urls[1].target, "/meeting-recordings/rec%2F%C3%BC%20%3F%231/complete");
  // No secret in any log line.
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("presigned-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("org-7"), std::string::npos) << line;
  }
}

TEST_F(UploadTest, StateGates) {
  struct Case {
    std::string state;
    std::string audio;
    std::optional<std::string> error;
  };
  // State is compared case-sensitively. An already uploaded recording returns success without any
  // request. An empty audio file is refused even in state recorded.
  const Case cases[] = {
      {"uploaded", "abc", std::nullopt},
      {"recording", "abc", "recording is not ready for upload (state: recording)"},
      {"Recorded", "abc", "recording is not ready for upload (state: Recorded)"},
      {"recorded", "", "recording audio file is missing or empty"},
  };
  for (const auto& c : cases) {
    lay_out(c.audio, {{"state", c.state}});
    std::string before = test_support::read_file(folder() / "meta.json");
    Status st = upload();
    EXPECT_EQ(st.ok(), !c.error) << c.state;
    if (c.error) {
      EXPECT_EQ(st.error(), *c.error);
    }
    // No case rewrites meta.json.
    EXPECT_EQ(test_support::read_file(folder() / "meta.json"), before) << c.state;
  }
  // None of the cases reaches the service or emits an event.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(events().empty());
  fs::remove_all(folder());
  // With the folder gone, reading meta.json fails, and the message keeps the read error after its
  // prefix.
  Status missing = upload();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with(std::string("recording ") + kId + " not found: read meta: "))
      << missing.error();
}

TEST_F(UploadTest, ServiceRepliesThatCannotBeRead) {
  struct Case {
    Endpoint endpoint;
    Fault fault;
    std::string error;
  };
  // Covers a create reply that is JSON but fails to decode, error statuses, and error bodies
  // decoded by byte-order mark or by charset.
  const Case cases[] = {
      {Endpoint::kCreate, json_fault(R"({"recordingId":"r","key":"k","partSize":1})"),
       "invalid create session response: error decoding response body"},
      {Endpoint::kCreate, status_fault(500, "abc"), "create session failed (500 Internal Server Error): abc"},
      {Endpoint::kCreate,
       status_fault(502, std::string("\xFF\xFEo\0k\0", 6), "text/plain; charset=latin1"),
       "create session failed (502 Bad Gateway): ok"},
      {Endpoint::kCreate, status_fault(400, "caf\xE9", "text/plain; charset=latin1"),
       "create session failed (400 Bad Request): caf\xC3\xA9"},
      {Endpoint::kComplete, status_fault(500, "x"), "complete failed (500 Internal Server Error): x"},
  };
  service_.set_part_size(100);
  for (const auto& c : cases) {
    lay_out(pattern(10));
    service_.add_fault(c.endpoint, c.fault);
    Status st = upload();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    fs::remove_all(folder());
  }
  lay_out(pattern(10));
  // A reply cut short counts as an undecodable body, while a 30 s delay fails the request itself,
  // so the two carry different prefixes.
  service_.add_fault(Endpoint::kCreate, cut_fault());
  Status cut = upload();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("invalid create session response: ")) << cut.error();
  fs::remove_all(folder());
  lay_out(pattern(10));
  service_.add_fault(Endpoint::kCreate, delay_fault(std::chrono::seconds(30)));
  Status slow = upload();
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().starts_with("create upload session failed: ")) << slow.error();
}

}  // namespace
}  // namespace quorlin::recording::testing
