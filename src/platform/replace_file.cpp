#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace quorlin::platform {

namespace fs = std::filesystem;
using posix::FileStep;

Result<void, FileFailure> replace_file(const fs::path& target, std::string_view data, const ReplaceOptions& options) {
  std::string temp;
  int fd;
  if (options.temp.empty()) {
    temp = target.native() + ".tmp-XXXXXX";
    fd = posix::make_temp_file(temp, O_CLOEXEC);
    if (fd >= 0 && options.mode != 0600 && ::fchmod(fd, options.mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Err<FileFailure>{{FileStep::Open, err}};
    }
  } else {
    temp = options.temp.native();
    fd = posix::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  }
  if (fd < 0) return Err<FileFailure>{{FileStep::Open, errno}};

  FileFailure failure;
  bool failed = false;
  auto failed_at = [&](FileStep step, int err) {
    if (failed) return;
    failure = {step, err};
    failed = true;
  };
  if (!posix::write_all(fd, data)) failed_at(FileStep::Write, errno);
  if (!failed && options.durable && !posix::sync_file(fd)) failed_at(FileStep::Sync, errno);
  // A close that fails can mean data that never reached the disk.
  if (::close(fd) != 0 && errno != EINTR) failed_at(options.durable ? FileStep::Sync : FileStep::Write, errno);
  if (!failed && !posix::rename_file(temp, target)) failed_at(FileStep::Rename, errno);
  if (failed) {
    ::unlink(temp.c_str());
    return Err<FileFailure>{failure};
  }
  if (options.durable && !posix::sync_folder(target.parent_path())) {
    return Err<FileFailure>{{FileStep::SyncFolder, errno}};
  }
  return Unit{};
}

Result<void, FileFailure> write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  const int fd = posix::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err<FileFailure>{{FileStep::Open, errno}};
  std::optional<FileFailure> failure;
  if (!posix::write_all(fd, data)) {
    failure = FileFailure{FileStep::Write, errno};
  } else if (!posix::sync_file(fd)) {
    failure = FileFailure{FileStep::Sync, errno};
  }
  if (::close(fd) != 0 && errno != EINTR && !failure) failure = FileFailure{FileStep::Sync, errno};
  if (failure) {
    ::unlink(path.c_str());
    return Err<FileFailure>{*failure};
  }
  return Unit{};
}

}  // namespace quorlin::platform
