// recording_upload: the order of its refusals and its failure path.
#include <chrono>
#include <thread>

#include "upload_fixture.h"

namespace quorlin::recording::testing {
namespace {

using UploadCommandTest = UploadFixture;

// Each case trips an earlier check than the next one. The active recording is checked before the
// address is parsed, parsing comes before the address policy, and the policy comes before the id
// rule. None of these refusals may emit an event, send a request or rewrite meta.json.
TEST_F(UploadCommandTest, RefusalsInOrderWithoutEventsOrWrites) {
  service_.set_part_size(100);
  lay_out(pattern(10));
  std::string before = test_support::read_file(folder() / "meta.json");
  auto [sender, receiver] = worker_channel();
  {
    auto active = manager_.active.lock();
    *active = ActiveRecording{std::move(sender), kId, folder(), {}};
  }
  UploadAuth bad = auth();
  bad.api_base_url = "ftp://nowhere";
  struct Case {
    std::string id;
    std::string base;
    std::string error;
  };
  const Case cases[] = {
      {kId, "ftp://nowhere", "recording is still in progress"},
      {"11111111-1111-4111-8111-111111111111", "not an address", "Invalid API address"},
      {"11111111-1111-4111-8111-111111111111", "https://api.quorlin.app/v1", "Recordings can only upload to the Quorlin API"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", service_.base(), "invalid recording id"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", service_.base(), "invalid recording id"},
      {"../0f8fad5b-d9cb-469f-a165-70867728950e", service_.base(), "invalid recording id"},
  };
  for (const auto& c : cases) {
    UploadAuth a = auth();
    a.api_base_url = c.base;
    auto f = start_command(c.id, a);
    Status st = finish(f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error) << c.id;
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(test_support::read_file(folder() / "meta.json"), before);

  // Another recording being active does not hold this one back.
  {
    // Pointing the active recording at another id releases the hold on kId, so the same upload now
    // runs to success.
    auto active = manager_.active.lock();
    (*active)->id = "11111111-1111-4111-8111-111111111111";
  }
  auto f = start_command(kId, auth());
  EXPECT_TRUE(finish(f).ok());
  (void)receiver;
}

TEST_F(UploadCommandTest, FailureMarksTheRecordingFailedAndEmitsTheError) {
  service_.set_part_size(100);
  lay_out(pattern(10));
  // Three queued 503 answers on the part endpoint are enough to end the upload, and the status
  // text is carried into the error.
  for (int i = 0; i < 3; ++i) service_.add_fault(Endpoint::kPart, status_fault(503));
  auto f = start_command(kId, auth());
  Status st = finish(f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "part upload failed with status 503 Service Unavailable");
  // meta.json already reads upload_failed when the error event goes out, since the event captured
  // the file as it was on disk at emit time.
  EXPECT_EQ(meta_on_disk()["state"], "upload_failed");
  auto errors = events("recording:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].raw, R"({"code":"upload_failed","message":"part upload failed with status 503 Service Unavailable"})");
  EXPECT_EQ(errors[0].meta_on_disk["state"], "upload_failed");

  // The next call resumes the same session and succeeds.
  auto again = start_command(kId, auth());
  ASSERT_TRUE(finish(again).ok());
  EXPECT_EQ(service_.sessions_created(), 1u);
  EXPECT_TRUE(service_.completions().back().verified);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UploadCommandTest, FailureBeforeTheFirstSaveKeepsTheState) {
  // Empty audio fails before anything is saved, so the state stays recorded even though an error
  // event is still emitted.
  lay_out("");
  auto f = start_command(kId, auth());
  Status st = finish(f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "recording audio file is missing or empty");
  EXPECT_EQ(meta_on_disk()["state"], "recorded");
  ASSERT_EQ(events("recording:error").size(), 1u);

  // Without a readable meta.json nothing is written, and the error still goes out.
  fs::remove(folder() / "meta.json");
  auto g = start_command(kId, auth());
  Status missing = finish(g);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(folder() / "meta.json"));
  auto errors = events("recording:error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].payload["message"], missing.error());
}

TEST_F(UploadCommandTest, ASecondUploadOfTheSameRecordingIsRefusedWhileTheFirstRuns) {
  // The first call's request stays open until the service is released, which
  // takes as long as the refusal of the second call: its client must not give
  // up on it first.
  reopen_app(kUploadRequestTimeout);
  service_.set_part_size(100);
  lay_out(pattern(10));
  // Holding the create request for 30 s keeps the first upload running while the second one is
  // tried.
  service_.add_fault(Endpoint::kCreate, delay_fault(std::chrono::seconds(30)));
  auto first = start_command(kId, auth());
  // Wait until the first call holds its request open at the service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in real time for up to 10 s, because nothing here advances the platform clock.
  while (service_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(service_.requests().empty()) << "the first call's request did not reach the service";
  std::string meta_before = test_support::read_file(folder() / "meta.json");
  std::size_t events_before = events().size();
  auto second = start_command(kId, auth());
  // The second call must answer on its own, without settle, and leave both the events and
  // meta.json untouched.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status refused = second.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "recording upload already in progress");
  EXPECT_EQ(events().size(), events_before);
  EXPECT_EQ(test_support::read_file(folder() / "meta.json"), meta_before);
  // Releasing the service lets the held create request answer, so the first upload can finish.
  service_.release();
  EXPECT_TRUE(finish(first).ok());
  // Once the first has ended, the recording can be uploaded again.
  lay_out(pattern(10));
  auto third = start_command(kId, auth());
  EXPECT_TRUE(finish(third).ok());
}

TEST_F(UploadCommandTest, SuccessMarksUploadedThenReportsThenRemovesTheFolderBeforeItAnswers) {
  service_.set_part_size(100);
  lay_out(pattern(250));
  bool audio_at_completion = false;
  on_event([&](const Event& e) {
    // Records whether the audio file still exists at the moment the completion event is emitted.
    if (e.name == "recording:upload-complete") audio_at_completion = fs::exists(folder() / "audio.ogg");
  });
  auto f = start_command(kId, auth());
  // The answer itself, without letting any other work of the application
  // finish first.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Because finish is not used, no settle or clock advance runs. The folder must therefore already
  // be gone when the answer arrives.
  Status st = f.get();
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(fs::exists(folder()));
  auto done = events("recording:upload-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].meta_on_disk["state"], "uploaded");
  EXPECT_TRUE(audio_at_completion) << "the completion is reported before the folder goes";
  EXPECT_TRUE(service_.completions().back().verified);
  EXPECT_TRUE(events("recording:error").empty());
}

class ProductionUploadCommandTest : public UploadFixture {
 protected:
  // With the production identifier, only the production address passes the check.
  void SetUp() override { start_app("com.quorlin.app"); }
};

TEST_F(ProductionUploadCommandTest, LocalAndDevelopmentAddressesAreRefused) {
  lay_out(pattern(10));
  for (std::string base : {service_.base(), std::string("https://api.quorlin.dev"), std::string("http://localhost:3000")}) {
    UploadAuth a = auth();
    a.api_base_url = base;
    auto f = start_command(kId, a);
    Status st = finish(f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Recordings can only upload to the Quorlin API");
  }
  // All three addresses are refused before any request is sent or any event is emitted.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quorlin::recording::testing
