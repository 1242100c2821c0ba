/*
 * Reads the ALSA PCM device hints to list sound endpoints with their direction and to name the
 * default capture device. Each query takes a fresh hint list that Hints frees on every exit, and
 * HintText frees each field read from a hint. friendly_name turns a hint's multi-line description
 * into a single readable line.
 */
#include "platform/linux/alsa_audio_input.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "util/text.h"

namespace quorlin::platform {

namespace {

// A hint's text, freed with free().
struct HintText {
  char* p;
  explicit HintText(const void* hint, const char* id) : p(snd_device_name_get_hint(hint, id)) {}
  ~HintText() { std::free(p); }
  HintText(const HintText&) = delete;
  HintText& operator=(const HintText&) = delete;
  std::optional<std::string_view> view() const { return p ? std::optional<std::string_view>(p) : std::nullopt; }
};

std::optional<std::string> friendly_name(const void* hint) {
  HintText desc(hint, "DESC");
  if (!desc.view() || desc.view()->empty()) return std::nullopt;
  std::string out;
  std::string_view rest = *desc.view();
  // Joins the non-empty lines with ", ": "Card\nMic\n" gives "Card", then "Mic", then an empty
  // rest, so "Card, Mic".
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) {
      if (!out.empty()) out += ", ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A description that is not valid UTF-8 gives no name at all rather than a broken one.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

struct Hints {
  void** list = nullptr;
  ~Hints() {
    if (list) snd_device_name_free_hint(list);
  }
};

class AlsaAudioInput : public AudioInput {
 public:
  std::optional<std::string> default_capture_name() override {
    Hints hints;
    if (snd_device_name_hint(-1, "pcm", &hints.list) < 0) return std::nullopt;
    for (void** n = hints.list; *n != nullptr; ++n) {
      HintText name(*n, "NAME");
      HintText ioid(*n, "IOID");
      // Only the hint named exactly "default" counts; a hint with no name compares unequal and is
      // skipped.
      if (name.view() != std::string_view("default")) continue;
      // A default hint without an IOID serves both directions and still qualifies; only an
      // explicit direction other than Input skips it.
      if (ioid.view() && *ioid.view() != "Input") continue;
      return friendly_name(*n);
    }
    return std::nullopt;
  }

  Result<std::vector<AudioEndpoint>> active_endpoints() override {
    Hints hints;
    if (int err = snd_device_name_hint(-1, "pcm", &hints.list); err < 0) {
      return fail(fmt::format("listing sound devices failed: {}", snd_strerror(err)));
    }
    std::vector<AudioEndpoint> out;
    for (void** n = hints.list; *n != nullptr; ++n) {
      HintText name(*n, "NAME");
      // The null device discards what it plays and records silence.
      if (!name.view() || *name.view() == "null") continue;
      HintText ioid(*n, "IOID");
      // No direction given: the device plays and records.
      const bool capture = !ioid.view() || *ioid.view() == "Input";
      // The name stays absent when the description is missing, empty or not valid UTF-8.
      out.push_back(AudioEndpoint{capture ? AudioFlow::Capture : AudioFlow::Render, friendly_name(*n)});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<AudioInput> make_alsa_audio_input() { return std::make_shared<AlsaAudioInput>(); }

}  // namespace quorlin::platform
