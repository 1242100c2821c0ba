// recording_stop: takes the running recording out of the manager, tells its
// worker to stop, waits for the worker's thread on the blocking pool and
// answers the finished recording's summary; a recording without audio is
// thrown away.
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "recording/store.h"

namespace quorlin::recording {

namespace {

// Whether `folder` certainly holds no audio: audio.ogg is missing or empty.
// A file whose size cannot be read (no access, an I/O error) may hold the
// recording, so it does not count as empty.
bool audio_is_absent_or_empty(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat((folder / kAudioFile).c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return st.st_size == 0;
}

}  // namespace

Result<RecordingSummary> recording_stop(const platform::AppHandle& app, RecordingManager& manager) {
  std::optional<ActiveRecording> recording;
  {
    auto active = manager.active.lock();
    recording = std::move(*active);
    active->reset();
  }
  if (!recording) return fail("no active recording");

  // A worker that has already gone counts the same as one that took it.
  (void)recording->worker.send(Stop{});
  const std::string id = recording->id;
  const std::filesystem::path folder = recording->folder;

  // The job owns the thread handle; std::function needs a copyable capture.
  auto thread = std::make_shared<WorkerThread>(std::move(recording->thread));
  Status joined = app.runtime()
                      .spawn_blocking([id, thread] { join_recording_worker(id, std::move(*thread)); })
                      .wait();
  if (!joined) return fail("failed waiting for recorder: " + joined.error());

  Result<RecordingMeta> meta = load_meta(folder);
  if (!meta) return fail(meta.error());
  RecordingSummary summary = summary_from_meta(*meta, audio_file_size(folder));
  if (summary.file_size_bytes == 0 && audio_is_absent_or_empty(folder)) {
    (void)delete_recording(app, id);
    return fail("recording produced no audio");
  }
  // The worker's channel stays connected until here.
  return summary;
}

}  // namespace quorlin::recording
