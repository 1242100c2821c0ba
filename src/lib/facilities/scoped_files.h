// Opening the paths of the file-system scope. A path is checked against the
// scope by name (as given and with its links resolved), then opened below the
// scope folder it lies in without following a symbolic link in any component:
// a folder swapped for a link between the check and the open leads nowhere.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app.h"

namespace quorlin::shell::facilities {

// How open_beneath goes down the path: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS (Linux 5.6 and later), or one openat with O_NOFOLLOW
// per component. kAuto takes openat2 where the kernel has it.
enum class BeneathWalk { kAuto, kOpenat2, kComponents };

// Closes a descriptor at the end of a scope without touching errno.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
    }
    fd = f;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Opens `relative` (lexically normal; empty for the folder itself) below the
// open folder `dirfd`, as openat would with `flags` and `mode`, but refuses a
// symbolic link in any component (ELOOP, or ENOTDIR where a folder must be)
// and any way out of the folder (EXDEV). The descriptor (close-on-exec), or
// -1 with errno set.
int open_beneath(int dirfd, const std::filesystem::path& relative, int flags, mode_t mode = 0,
                 BeneathWalk walk = BeneathWalk::kAuto);

// A path that the file-system scope admits: `real` is its resolved form,
// `folder` the scope folder it lies in ("/" for a single admitted file
// outside those folders) and `below` the rest of `real` below `folder`.
struct ScopedPath {
  std::filesystem::path real;
  std::filesystem::path folder;
  std::filesystem::path below;
};

// Checks `path` (absolute) against the file-system scope, as scoped_path does,
// and splits it; CallError "forbidden path: {path}" when it is not admitted.
ScopedPath scoped(const platform::AppHandle& app, const std::string& path);

// Opens a scoped path below its folder (see open_beneath). -1 with errno set.
int open_scoped(const ScopedPath& p, int flags, mode_t mode = 0);

// Creates the folder `p` names; with `parents` also the missing folders above
// it below its scope folder (and the scope folder itself). 0, or an errno
// value. With `made`, the folders below the scope folder that it created are
// added to it, outermost first (also when it then fails).
int make_scoped_folder(const ScopedPath& p, bool parents, std::vector<std::filesystem::path>* made = nullptr);

}  // namespace quorlin::shell::facilities
