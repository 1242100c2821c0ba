// The headless audio endpoints that recording_list_mic_devices reads.
#include <optional>
#include <string>

#include "lib/headless/session.h"

namespace quorlin::headless {

namespace {

// Every member is checked before configure is called. Any malformed endpoint or key emits an error
// and returns, leaving the audio input as it was.
void audio_input(Session& s, const nlohmann::json& req) {
  const nlohmann::json& spec = req["audio_input"];
  if (!spec.is_object()) return emit_error("`audio_input` must be an object");
  platform::HeadlessAudioInput::Config config;
  // A missing endpoints key means an empty list, which still configures the input with no
  // endpoints.
  const nlohmann::json endpoints = spec.value("endpoints", nlohmann::json::array());
  if (!endpoints.is_array()) return emit_error("`endpoints` must be an array");
  for (const nlohmann::json& e : endpoints) {
    if (!e.is_object()) return emit_error("an endpoint must be an object");
    if (e.contains("flow") && !e["flow"].is_string()) return emit_error("`flow` must be \"capture\" or \"render\"");
    // Flow defaults to capture, so {"name":"Mic"} becomes a capture endpoint named Mic, and {}
    // becomes an unnamed capture endpoint.
    const std::string flow = e.value("flow", std::string("capture"));
    if (flow != "capture" && flow != "render") return emit_error("`flow` must be \"capture\" or \"render\"");
    const nlohmann::json name = e.value("name", nlohmann::json());
    if (!name.is_null() && !name.is_string()) return emit_error("`name` must be a string or null");
    config.endpoints.push_back(platform::AudioEndpoint{
        flow == "capture" ? platform::AudioFlow::Capture : platform::AudioFlow::Render,
        name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt});
  }
  // default and fail may each be absent, null or a string. Absent and null both leave the matching
  // config field untouched.
  for (const char* key : {"default", "fail"}) {
    const nlohmann::json v = spec.value(key, nlohmann::json());
    if (!v.is_null() && !v.is_string()) return emit_error(std::string("`") + key + "` must be a string or null");
  }
  if (spec.value("default", nlohmann::json()).is_string()) config.default_name = spec["default"].get<std::string>();
  if (spec.value("fail", nlohmann::json()).is_string()) config.enumeration_failure = spec["fail"].get<std::string>();
  // The count is taken before config is moved into configure, and it is reported back as
  // endpoints.
  const std::size_t count = config.endpoints.size();
  s.platform.audio_input().configure(std::move(config));
  OrderedJson out;
  out["audio_input"] = "set";
  out["endpoints"] = count;
  emit_line(out);
}

}  // namespace

std::vector<RequestKind> audio_requests() { return {{"audio_input", audio_input}}; }

}  // namespace quorlin::headless
