#include "recording/repair.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "platform/log.h"
#include "recording/os_error.h"
#include "recording/store.h"

namespace quorlin::recording {

namespace fs = std::filesystem;

namespace {

// The state a stored state is repaired to; none when it stays.
std::optional<std::string_view> repaired_state(std::string_view state) {
  if (state == states::kRecording || state == states::kPaused || state == states::kFinalizing)
    return states::kRecorded;
  if (state == states::kUploading) return states::kUploadFailed;
  return std::nullopt;
}

// Whether `file` exists and holds at least one byte. A file whose size cannot
// be read counts as holding none.
bool has_content(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
}

void repair_folder(const fs::path& folder) {
  // The resume source is the newer audio: it replaces audio.ogg.
  const fs::path resume = folder / kResumeSourceFile;
  struct stat st {};
  if (::stat(resume.c_str(), &st) == 0) {
    if (::rename(resume.c_str(), (folder / kAudioFile).c_str()) != 0) {
      platform::log::error(kStoreTarget, "[recording] failed to restore {}: {}", resume.string(), os_error_text(errno));
    }
  }

  remove_meta_leftover(folder);
  Result<RecordingMeta> meta = load_meta(folder);
  if (!meta) {
    // Nothing worth keeping: no metadata and no audio. A resume source that
    // could not be moved may be the only copy of the audio, so it keeps the
    // folder too.
    if (!holds_audio(folder)) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    return;
  }

  const std::optional<std::string_view> next = repaired_state(meta->state);
  if (!next) return;
  platform::log::info(kStoreTarget, "[recording] repairing orphan {} ({} -> {})", meta->id, meta->state, *next);
  if (*next == states::kRecorded) meta->interrupted = true;
  meta->state = std::string(*next);
  if (Status saved = save_meta(folder, *meta); !saved) {
    platform::log::error(kStoreTarget, "[recording] failed to repair {}: {}", folder.string(), saved.error());
  }
}

}  // namespace

bool holds_audio(const fs::path& folder) {
  return has_content(folder / kAudioFile) || has_content(folder / kResumeSourceFile);
}

Result<std::vector<RecordingSummary>> repair_recordings(const platform::AppHandle& app) {
  Result<fs::path> dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail("read recordings dir: " + os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    repair_folder(it->path());
  }
  return scan_local_recordings(app, std::nullopt);
}

void scan_orphan_recordings(const platform::AppHandle& app) {
  Result<std::vector<RecordingSummary>> list = repair_recordings(app);
  if (!list) {
    platform::log::warn(kRecordingTarget, "[recording] orphan scan failed: {}", list.error());
    return;
  }
  if (list->empty()) return;
  platform::log::info(kRecordingTarget, "[recording] found {} local recording(s)", list->size());
  json::Writer w;
  w.begin_array();
  for (const RecordingSummary& summary : *list) write_json(w, summary);
  w.end_array();
  Result<std::string> text = std::move(w).finish();
  if (!text) return;
  (void)app.emit("recording:orphans-found", platform::OrderedJson::parse(*text));
}

void start_orphan_scan(const platform::AppHandle& app) {
  if (!app.runtime().sleep(std::chrono::seconds(5))) return;
  scan_orphan_recordings(app);
}

}  // namespace quorlin::recording
