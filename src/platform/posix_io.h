// Small helpers over POSIX file descriptors, shared by the platform
// facilities and the stores that write files themselves (log, stores,
// meta.json, the update download).
//
// Every step of writing a file that can fail on a full or failing disk goes
// through one of the functions below, so the tests can make any of them fail
// (platform/file_faults.h); outside such a test each is the bare system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorlin::platform::posix {

// The system's message for an errno value.
std::string os_error(int err);

// The steps of writing a file.
enum class FileStep { Open, Write, Sync, Rename, SyncFolder };

// "open", "write", "fsync", "rename", "folder fsync".
std::string_view file_step_name(FileStep step);

// open(2); -1 with errno on failure (step Open).
int open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// mkostemp(3) on `pattern` (ending in "XXXXXX", replaced by the name made);
// -1 with errno on failure (step Open).
int make_temp_file(std::string& pattern, int flags);

// Writes all of `data` to `fd`, retrying interrupted and short writes;
// false on an error (errno tells which; 0 when a write accepted no bytes).
bool write_all(int fd, std::string_view data);

// fsync(2) of the file; false with errno on failure.
bool sync_file(int fd);

// rename(2); false with errno on failure.
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes `folder`'s entries (a rename or a new file in it) to disk; false
// with errno on failure.
bool sync_folder(const std::filesystem::path& folder);

// Reads what is left of `fd` into `out`, at most `max` bytes. Answers 0,
// EFBIG when there is more than `max` (`out` is then left empty), or the
// errno of the read that failed.
int read_all(int fd, std::string& out, std::size_t max);

// Reads the whole of the regular file at `path` into `out`, at most `max`
// bytes. Answers 0, EFBIG when the file holds more than `max` bytes (`out`
// is then left empty), EISDIR for a folder, EINVAL for anything else that is
// not a regular file (a FIFO or a device: never waited on), or the errno of
// the open or read that failed.
int read_file(const std::filesystem::path& path, std::string& out, std::size_t max);

}  // namespace quorlin::platform::posix
