/*
 * Forwards the caption-model download command to live_captions::download_model, which fails at
 * once on this platform, so the handle is unused.
 */
#include "recording/live_captions.h"

#include "recording/service.h"

namespace quorlin::recording {

namespace live_captions {

Status download_model() { return fail("live captions are not supported on this platform"); }

}  // namespace live_captions

Status recording_caption_model_download(const platform::AppHandle&) { return live_captions::download_model(); }

}  // namespace quorlin::recording
