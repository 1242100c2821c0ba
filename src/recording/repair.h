// The start-up repair of the recordings folder. A run of the application
// that ended while recordings were being made or uploaded leaves their
// folders in states no code owns any more; once per run, 5 s after start,
// start_orphan_scan() brings them back:
//
//  * audio.resume-source.ogg, when present, is moved over audio.ogg;
//  * "recording", "paused" and "finalizing" become "recorded" (interrupted),
//    "uploading" becomes "upload_failed";
//  * a folder without loadable metadata is removed when it holds no audio at
//    all (neither a non-empty audio.ogg nor a non-empty resume source);
//
// then the listing is reported with `recording:orphans-found`.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/app.h"
#include "recording/service.h"
#include "util/result.h"

namespace quorlin::recording {

// Whether a recording folder holds audio worth keeping: a non-empty
// audio.ogg or a non-empty audio.resume-source.ogg (which may be the only
// copy of the audio when it could not be moved).
bool holds_audio(const std::filesystem::path& folder);

// Repairs every recording folder and answers the listing afterwards.
Result<std::vector<RecordingSummary>> repair_recordings(const platform::AppHandle& app);

// Runs the repair, logs and emits `recording:orphans-found` when any local
// recording exists.
void scan_orphan_recordings(const platform::AppHandle& app);

}  // namespace quorlin::recording
