// A recording's metadata file, `meta.json` in the recording's folder.
//
// The file is only ever touched through load_meta() and save_meta():
//
//   Result<RecordingMeta> meta = load_meta(folder);       // "read meta: ..." / "parse meta: ..."
//   meta->state = "uploading";
//   Status saved = save_meta(folder, *meta);              // via meta.json.tmp and a rename
//
// Saves of one recording never overlap: save_meta() takes the recording's
// save lock (MetaSaveLock, keyed by the recording id, which is the name of
// its folder) for the write of the temporary file and the rename, so two
// tasks can never tear the file through the shared temporary name. A caller
// that loads, changes and saves and must not lose a concurrent change holds
// the lock itself around the three steps; the lock is re-entrant, so the
// save inside takes it again without waiting:
//
//   MetaSaveLock lock(id);
//   auto meta = load_meta(folder);
//   ... change *meta ...
//   save_meta(folder, *meta);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/result.h"

namespace quorlin::recording {

// The recording states, shared by the manager, the store and the uploader.
namespace states {
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kRecorded = "recorded";
inline constexpr std::string_view kUploading = "uploading";
inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr std::string_view kUploaded = "uploaded";
}  // namespace states

// One part of an upload that the service has accepted.
struct CompletedPart {
  std::uint32_t part_number = 0;  // counted from 1
  std::string etag;
  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};
// Both members required; array form [partNumber, etag].
const json::Record<CompletedPart>& json_record(json::Tag<CompletedPart>);

// The content of meta.json. Every key is optional when read; the defaults
// are the member initialisers.
struct RecordingMeta {
  std::string id;
  std::string started_at;
  std::uint64_t duration_ms = 0;
  std::uint64_t paused_ms = 0;
  std::string state{states::kRecorded};
  std::optional<std::string> event_id;
  std::optional<nlohmann::json> event_context;  // any JSON value but null
  std::optional<std::string> summary_template;
  std::optional<std::string> module_type;
  std::optional<std::string> module_id;
  std::optional<std::uint64_t> uploaded_bytes;
  std::optional<std::string> api_recording_id;
  std::optional<std::uint64_t> part_size;
  std::vector<CompletedPart> completed_parts;
  std::optional<std::string> organization_id;
  bool interrupted = false;
  friend bool operator==(const RecordingMeta&, const RecordingMeta&) = default;
};
const json::Record<RecordingMeta>& json_record(json::Tag<RecordingMeta>);

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kMetaTmpFile = "meta.json.tmp";

// The text of a record as meta.json holds it: pretty-printed with two spaces,
// optional members left out when absent (completedParts when empty), no
// final line feed. Fails with the writer's message.
Result<std::string> meta_to_text(const RecordingMeta& meta);
// Reads a record from the text of meta.json (the reader's message, with its
// position, on failure).
Result<RecordingMeta> meta_from_text(std::string_view text);

// Reads `folder`/meta.json: "read meta: {}" (system text) or "parse meta: {}"
// (also for a file over 64 MiB, the largest text a page can hand over; the
// record is otherwise read whatever its size).
Result<RecordingMeta> load_meta(const std::filesystem::path& folder);
// Writes `folder`/meta.json.tmp, flushes it to disk, renames it over
// meta.json and flushes the folder, under the recording's save lock, so a
// power cut leaves either the old or the new content, never an empty file:
// "serialize meta: {}" (also for a text that load_meta would refuse as too
// large), "write meta tmp: {}" (creating, writing or flushing
// the temporary file), "rename meta: {}" (the rename or the folder's flush).
// A failed save leaves no meta.json.tmp behind, and meta.json as it was
// (after a failed flush of the folder: the new content, complete).
Status save_meta(const std::filesystem::path& folder, const RecordingMeta& meta);
// Removes a meta.json.tmp that a save cut short by the process's end left in
// `folder` (a regular file only; a folder or link of that name stays), under
// the recording's save lock so that no save of this process is in flight.
// Whether one was removed.
bool remove_meta_leftover(const std::filesystem::path& folder);

// The save lock of one recording: a process-wide, re-entrant lock per
// recording id, held from construction to destruction.
class MetaSaveLock {
 public:
  explicit MetaSaveLock(std::string_view recording_id);
  ~MetaSaveLock();
  MetaSaveLock(const MetaSaveLock&) = delete;
  MetaSaveLock& operator=(const MetaSaveLock&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::recursive_mutex> mutex_;
};

// The recording id a folder stands for: its last path component.
std::string recording_id_of(const std::filesystem::path& folder);

}  // namespace quorlin::recording
