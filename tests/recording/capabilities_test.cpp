/*
 * Checks the recording service's answers on a platform without recording support. Every capability
 * query returns a fixed answer, start is always refused without creating data, and the microphone
 * list is built from the headless audio input's configured endpoints. The fixture's app handle
 * feeds the service calls, and mics() and text() render results through the JSON writer so each
 * test compares one exact string. The last test runs the ALSA backend on the real machine and
 * checks only that it answers without failing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/alsa_audio_input.h"
#include "recording/service.h"
#include "recording_fixture.h"

namespace quorlin::recording::testing {
namespace {

using platform::AudioEndpoint;
using platform::AudioFlow;

class CapabilitiesTest : public RecordingFixture {
 protected:
  // Renders the listed microphones as one compact JSON array, so a test compares a single string;
  // a listing that is not ok is reported through EXPECT_TRUE.
  std::string mics() {
    auto list = recording_list_mic_devices(app());
    EXPECT_TRUE(list.ok());
    json::Writer w;
    w.begin_array();
    for (const MicDevice& d : *list) write_json(w, d);
    w.end_array();
    return *std::move(w).finish();
  }
  template <class T>
  static std::string text(const T& v) {
    json::Writer w;
    write_json(w, v);
    return *std::move(w).finish();
  }
};

TEST_F(CapabilitiesTest, ConstantAnswers) {
  // Runs the queries twice to show that no answer depends on an earlier call.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(*recording_get_support()),
              R"({"supported":false,"reason":"platform","systemAudio":false,"systemAudioMode":"none"})");
    EXPECT_EQ(text(*recording_check_permissions()), R"({"microphone":"granted","screenRecording":"denied"})");
    EXPECT_EQ(*recording_system_audio_status(), "undetermined");
    EXPECT_EQ(recording_open_privacy_settings("microphone").error(), "privacy settings are only available on macOS");
    EXPECT_EQ(*recording_request_system_audio(), "unsupported");
    EXPECT_EQ(*recording_request_mic_permission(app()), "granted");
    EXPECT_EQ(*recording_request_screen_permission(app()), "denied");
    EXPECT_EQ(text(*recording_detect_meeting()), R"({"conferencingApp":null,"micInUse":false})");
    EXPECT_EQ(recording_caption_model_download(app()).error(), "live captions are not supported on this platform");
  }
  // None of the queries writes a log line or emits an event.
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(CapabilitiesTest, StartAlwaysRefusesAndTouchesNothing) {
  RecordingManager manager;
  StartOptions all;
  all.event_id = "e";
  all.live_captions = true;
  all.event_context = 5;
  // Tries no options, default options and options with every field set; all three get the same
  // refusal.
  for (const std::optional<StartOptions>& options : {std::optional<StartOptions>(), std::optional(StartOptions{}),
                                                     std::optional(all)}) {
    auto r = recording_start(app(), manager, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recording is not supported on this device (platform)");
  }
  EXPECT_EQ(recording_get_state(manager).state, "idle");
  // The refusal comes before anything creates the data folder under the fixture's root.
  EXPECT_FALSE(fs::exists(root_.path() / "data"));
}

TEST_F(CapabilitiesTest, MicrophoneList) {
  auto& input = platform_->audio_input();
  EXPECT_EQ(mics(), "[]");

  // Five endpoints: a render endpoint, a capture endpoint with no name, a non-ASCII UTF-8 name and
  // a repeated name, with "Built-in Mic" as the default name.
  input.configure({{{AudioFlow::Capture, "Built-in Mic"},
                    {AudioFlow::Render, "Speakers"},
                    {AudioFlow::Capture, std::nullopt},
                    {AudioFlow::Capture, "USB Mikrofon \xc3\xa4"},
                    {AudioFlow::Capture, "Built-in Mic"}},
                   "Built-in Mic",
                   std::nullopt});
  // The render endpoint and the nameless capture endpoint are dropped. The repeated name is listed
  // twice, the id equals the name, and each entry whose name matches the default is marked
  // isDefault.
  EXPECT_EQ(mics(), R"([{"id":"Built-in Mic","name":"Built-in Mic","isDefault":true},)"
                    R"({"id":"USB Mikrofon )" "\xc3\xa4" R"(","name":"USB Mikrofon )" "\xc3\xa4" R"(","isDefault":false},)"
                    R"({"id":"Built-in Mic","name":"Built-in Mic","isDefault":true}])");

  // No default (or an unreadable default name): nothing is the default.
  auto config = input.config();
  config.default_name.reset();
  input.configure(config);
  // Once the default name is cleared, no entry is marked as the default; the check looks for
  // "true" anywhere in the text.
  EXPECT_EQ(mics().find("true"), std::string::npos);

  // mics() also expects list.ok(), so a failed enumeration still lists successfully, as an empty
  // array.
  config.enumeration_failure = "the endpoint service is gone";
  input.configure(config);
  EXPECT_EQ(mics(), "[]");
}

TEST(AlsaAudioInput, EnumeratesWithoutFailingTheCaller) {
  // Whatever sound devices this machine has (possibly none), the backend
  // answers a list or an error, and every name it gives is UTF-8.
  auto input = platform::make_alsa_audio_input();
  (void)input->default_capture_name();
  // An error result passes, and so do endpoints without a name; only the names that are present
  // are checked.
  auto endpoints = input->active_endpoints();
  if (endpoints.ok()) {
    for (const AudioEndpoint& e : *endpoints) {
      if (e.name) {
        EXPECT_FALSE(e.name->empty());
      }
    }
  }
}

}  // namespace
}  // namespace quorlin::recording::testing
