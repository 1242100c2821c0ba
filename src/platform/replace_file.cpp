/*
 * Writes files so that a failure leaves either the old content or nothing. replace_file writes the
 * data to a temporary file beside the target, optionally flushes it, renames it over the target
 * and then flushes the folder. write_new_file creates a file exclusively and flushes it.
 * is_temporary_name recognises the names that replace_file's fresh temporaries get, and
 * remove_stale_temporaries uses it to delete such leftovers from the target's folder. Each failure
 * is reported with the step it happened at and its errno.
 */
#include "platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quorlin::platform {

namespace fs = std::filesystem;
using posix::FileStep;

namespace {
// A temporary file's name: the target's, this infix, and the six letters
// or digits that mkostemp puts in place of the X's.
constexpr std::string_view kTempInfix = ".tmp-";
// is_temporary_name checks the length of this pattern, so it must match what mkostemp replaces.
constexpr std::string_view kTempLetters = "XXXXXX";
}  // namespace

Result<void, FileFailure> replace_file(const fs::path& target, std::string_view data, const ReplaceOptions& options) {
  std::string temp;
  int fd;
  if (options.temp.empty()) {
    temp = target.native();
    temp.append(kTempInfix).append(kTempLetters);
    fd = posix::make_temp_file(temp, O_CLOEXEC);
    // Example: target "/d/state.json" gives "/d/state.json.tmp-XXXXXX", which mkostemp turns into
    // a new name. mkostemp creates the file 0600, so fchmod runs only for another mode; its
    // failure counts as step Open.
    if (fd >= 0 && options.mode != 0600 && ::fchmod(fd, options.mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Err<FileFailure>{{FileStep::Open, err}};
    }
  } else {
    temp = options.temp.native();
    // O_TRUNC empties a leftover from an earlier write under this name; the mode applies only when
    // open creates the file.
    fd = posix::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  }
  if (fd < 0) return Err<FileFailure>{{FileStep::Open, errno}};

  FileFailure failure;
  bool failed = false;
  // Only the first failure is kept, so a failing close after a failed write still reports the
  // write.
  auto failed_at = [&](FileStep step, int err) {
    if (failed) return;
    failure = {step, err};
    failed = true;
  };
  // The sync is skipped once the write failed, but close below always runs so the descriptor is
  // never leaked.
  if (!posix::write_all(fd, data)) failed_at(FileStep::Write, errno);
  if (!failed && options.durable && !posix::sync_file(fd)) failed_at(FileStep::Sync, errno);
  // A close that fails can mean data that never reached the disk.
  if (::close(fd) != 0 && errno != EINTR) failed_at(options.durable ? FileStep::Sync : FileStep::Write, errno);
  // The rename runs only when every earlier step succeeded; until it has run, the temporary still
  // exists and is unlinked below.
  if (!failed && !posix::rename_file(temp, target)) failed_at(FileStep::Rename, errno);
  if (failed) {
    ::unlink(temp.c_str());
    return Err<FileFailure>{failure};
  }
  // Past the rename nothing is unlinked: the new content is in place, and only the rename's
  // durability is in doubt.
  if (options.durable && !posix::sync_folder(target.parent_path())) {
    return Err<FileFailure>{{FileStep::SyncFolder, errno}};
  }
  return Unit{};
}

bool is_temporary_name(std::string_view name, std::string_view target_name) {
  // Example: target "a.json" (6 chars) needs 6 + 5 + 6 = 17 chars, as in "a.json.tmp-Ab3xZ9"; only
  // ASCII letters and digits pass.
  if (name.size() != target_name.size() + kTempInfix.size() + kTempLetters.size()) return false;
  if (name.substr(0, target_name.size()) != target_name) return false;
  if (name.substr(target_name.size(), kTempInfix.size()) != kTempInfix) return false;
  const std::string_view letters = name.substr(target_name.size() + kTempInfix.size());
  return std::all_of(letters.begin(), letters.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::size_t remove_stale_temporaries(const fs::path& target) {
  const std::string target_name = target.filename().native();
  if (target_name.empty()) return 0;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Opening the folder by descriptor lets fstatat and unlinkat resolve each entry in that same
  // folder.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  // On success closedir also closes dir_fd; only a failed fdopendir needs the explicit close.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name(entry->d_name, target_name)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW keeps links from being judged by their target; entries that cannot be
    // stat'ed are skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Result<void, FileFailure> write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  // O_EXCL with O_CREAT fails with EEXIST if anything is already at path, so the unlink below only
  // removes a file this call created.
  const int fd = posix::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err<FileFailure>{{FileStep::Open, errno}};
  std::optional<FileFailure> failure;
  if (!posix::write_all(fd, data)) {
    failure = FileFailure{FileStep::Write, errno};
  } else if (!posix::sync_file(fd)) {
    failure = FileFailure{FileStep::Sync, errno};
  }
  // A close failure is recorded only when no earlier step failed, and counts as step Sync.
  if (::close(fd) != 0 && errno != EINTR && !failure) failure = FileFailure{FileStep::Sync, errno};
  if (failure) {
    ::unlink(path.c_str());
    return Err<FileFailure>{*failure};
  }
  return Unit{};
}

}  // namespace quorlin::platform
