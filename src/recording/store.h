// The local recordings folder: `recordings` in the application data folder,
// one folder per recording id holding meta.json (see recording/meta.h),
// audio.ogg and, after an interrupted recording, audio.resume-source.ogg.
//
//   Result<std::filesystem::path> folder = recording_dir(app, id);  // "invalid recording id", ...
//   std::uint64_t size = audio_file_size(*folder);
//   Result<std::vector<std::uint8_t>> part = read_audio_part(*folder / kAudioFile, offset, length);
//
// A recording id is the canonical text of a UUID (36 characters, lower-case
// hex digits in groups of 8-4-4-4-12 joined by hyphens); recording_dir()
// refuses anything else before it touches the disk. Every operation resolves
// (and creates) the recordings folder afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "recording/meta.h"
#include "recording/service.h"
#include "util/result.h"

namespace quorlin::recording {

inline constexpr std::string_view kRecordingsFolder = "recordings";
inline constexpr std::string_view kAudioFile = "audio.ogg";
inline constexpr std::string_view kResumeSourceFile = "audio.resume-source.ogg";

inline constexpr std::string_view kStoreTarget = "app_lib::recording::store";
inline constexpr std::string_view kRecordingTarget = "app_lib::recording";

// True for the canonical lower-case hyphenated text of a UUID.
bool is_valid_recording_id(std::string_view id) noexcept;

// The recordings folder, created with its parents: "failed to resolve app
// data dir: {}", "failed to create recordings dir: {}".
Result<std::filesystem::path> recordings_dir(const platform::AppHandle& app);
// One recording's folder (neither created nor checked): "invalid recording id"
// before anything is touched, then the errors of recordings_dir().
Result<std::filesystem::path> recording_dir(const platform::AppHandle& app, std::string_view id);

// The size of `folder`/audio.ogg (links followed); 0 when it cannot be read.
std::uint64_t audio_file_size(const std::filesystem::path& folder);

RecordingSummary summary_from_meta(const RecordingMeta& meta, std::uint64_t file_size_bytes);

// The local recordings, newest `startedAt` first (stable): folders only,
// `skip_id` and "uploaded" ones left out, a folder whose meta.json does not
// load warned about and left out. "read recordings dir: {}" when the folder
// cannot be enumerated.
Result<std::vector<RecordingSummary>> scan_local_recordings(const platform::AppHandle& app,
                                                            const std::optional<std::string>& skip_id);

// Removes one recording's folder; a folder that does not exist counts as
// removed. "failed to delete recording: {}".
Status delete_recording(const platform::AppHandle& app, std::string_view id);

// Exactly `length` bytes of `file` from `offset`: "failed to open audio file:
// {}", "seek failed: {}", "read failed: {}" ("read failed: failed to fill
// whole buffer" when the file ends first). The range is checked against the
// file's size before anything is allocated.
Result<std::vector<std::uint8_t>> read_audio_part(const std::filesystem::path& file, std::uint64_t offset,
                                                  std::uint64_t length);

}  // namespace quorlin::recording
