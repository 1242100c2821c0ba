/*
 * Keeps the local recordings on disk: it resolves folders, reads audio sizes and byte ranges,
 * lists and deletes recordings, and backs the list and delete commands. The recordings folder is
 * resolved and created again on every call. recording_dir checks the id before it touches the
 * disk. The two commands hold the manager's active lock for their whole scan or delete.
 */
#include "recording/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/log.h"
#include "recording/os_error.h"
#include "util/uuid.h"

namespace quorlin::recording {

namespace fs = std::filesystem;

// Only canonical UUID text passes, so an id can never hold a path separator or "..". This keeps
// recording_dir inside the recordings folder.
bool is_valid_recording_id(std::string_view id) noexcept { return is_canonical_uuid(id); }

Result<fs::path> recordings_dir(const platform::AppHandle& app) {
  const fs::path& data = app.dirs().data;
  // An empty data path is refused. Otherwise the recordings folder would be resolved against the
  // working directory.
  if (data.empty()) return fail("failed to resolve app data dir: no application data folder is configured");
  fs::path dir = data / kRecordingsFolder;
  std::error_code ec;
  // create_directories reports no error for a folder that already exists, so every call can run
  // it.
  fs::create_directories(dir, ec);
  if (ec) return fail("failed to create recordings dir: " + os_error_text(ec));
  return dir;
}

Result<fs::path> recording_dir(const platform::AppHandle& app, std::string_view id) {
  if (!is_valid_recording_id(id)) return fail("invalid recording id");
  Result<fs::path> dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  return *dir / id;
}

std::uint64_t audio_file_size(const fs::path& folder) {
  struct stat st {};
  // stat follows links. Any failure, including a missing file, gives 0, so this value alone cannot
  // tell a missing audio file from an empty one.
  if (::stat((folder / kAudioFile).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

RecordingSummary summary_from_meta(const RecordingMeta& meta, std::uint64_t file_size_bytes) {
  RecordingSummary s;
  s.id = meta.id;
  s.state = meta.state;
  s.started_at = meta.started_at;
  s.duration_ms = meta.duration_ms;
  s.file_size_bytes = file_size_bytes;
  s.event_id = meta.event_id;
  s.module_type = meta.module_type;
  s.module_id = meta.module_id;
  s.api_recording_id = meta.api_recording_id;
  s.organization_id = meta.organization_id;
  s.interrupted = meta.interrupted;
  return s;
}

Result<std::vector<RecordingSummary>> scan_local_recordings(const platform::AppHandle& app,
                                                            const std::optional<std::string>& skip_id) {
  Result<fs::path> dir = recordings_dir(app);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail("read recordings dir: " + os_error_text(ec));

  std::vector<RecordingSummary> list;
  // An error while moving to the next entry ends the walk. The listing keeps the entries read so
  // far instead of failing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code type_ec;
    if (!fs::is_directory(folder, type_ec)) continue;  // follows links; unreadable counts as no folder
    // The skipped folder is matched by its name before its meta.json is read, so a skipped
    // recording is never loaded or warned about.
    if (skip_id && folder.filename().string() == *skip_id) continue;
    Result<RecordingMeta> meta = load_meta(folder);
    if (!meta) {
      platform::log::warn(kStoreTarget, "[recording] skipping {}: {}", folder.string(), meta.error());
      continue;
    }
    // Uploaded recordings are left out of the listing even while their folder is still on disk.
    if (meta->state == states::kUploaded) continue;
    list.push_back(summary_from_meta(*meta, audio_file_size(folder)));
  }
  // Byte-wise comparison: std::string compares as unsigned char.
  std::stable_sort(list.begin(), list.end(),
                   [](const RecordingSummary& a, const RecordingSummary& b) { return a.started_at > b.started_at; });
  return list;
}

Status delete_recording(const platform::AppHandle& app, std::string_view id) {
  Result<fs::path> folder = recording_dir(app, id);
  if (!folder) return fail(folder.error());
  struct stat st {};
  // lstat checks the entry itself without following a link. When it fails for any reason, nothing
  // is removed and success is returned.
  if (::lstat(folder->c_str(), &st) != 0) return {};
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return fail("failed to delete recording: " + os_error_text(ec));
  return {};
}

Result<std::vector<std::uint8_t>> read_audio_part(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  // The Closer below closes the descriptor on every return path.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("failed to open audio file: " + os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // off_t is signed, so a larger offset would turn negative when cast. Such an offset is refused
  // with EINVAL's text.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail("seek failed: " + os_error_text(EINVAL));
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail("seek failed: " + os_error_text(errno));
  std::vector<std::uint8_t> buffer;
  // A zero length succeeds once the seek has worked, without checking the file's size, even for an
  // offset past the end.
  if (length == 0) return buffer;

  // The range must lie within the file before a buffer of `length` bytes is
  // made: a wrong part number or length must not turn into a huge allocation.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("read failed: " + os_error_text(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The check is written as length > size - offset so that no sum can overflow. For example, with
  // size 100 and offset 90, a length of 20 fails because 20 > 10, while a length of 10 passes.
  if (offset > size || length > size - offset) return fail("read failed: failed to fill whole buffer");

  buffer.resize(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      // A read interrupted by a signal is simply retried, and the bytes already filled are kept.
      if (errno == EINTR) continue;
      return fail("read failed: " + os_error_text(errno));
    }
    // When the file ends before the buffer is full, for example because it shrank after fstat, the
    // message matches the range check's.
    if (n == 0) return fail("read failed: failed to fill whole buffer");
    filled += static_cast<std::size_t>(n);
  }
  return buffer;
}

// ---- commands ----

Result<std::vector<RecordingSummary>> recording_list_local(const platform::AppHandle& app, RecordingManager& manager) {
  // The lock is held through the whole scan, so recording_stop cannot take the active recording
  // out while skip is chosen and the folders are read.
  auto active = manager.active.lock();
  std::optional<std::string> skip;
  if (active->has_value()) skip = (*active)->id;
  return scan_local_recordings(app, skip);
}

Status recording_delete_local(const platform::AppHandle& app, RecordingManager& manager, const std::string& id) {
  auto active = manager.active.lock();
  // The id is compared as given, before any validation, and the lock stays held through
  // delete_recording.
  if (active->has_value() && (*active)->id == id) return fail("cannot delete the active recording");
  return delete_recording(app, id);
}

}  // namespace quorlin::recording
