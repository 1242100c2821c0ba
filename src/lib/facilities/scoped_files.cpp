/*
 * Opens and creates files strictly below a scope folder without following symbolic links.
 * open_beneath uses openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, and falls back to one
 * O_NOFOLLOW openat per component when the kernel answers ENOSYS. g_no_openat2 records that answer
 * for the whole process. scoped() splits a resolved path into the longest scope root that contains
 * it and the rest. open_scoped and make_scoped_folder then work through descriptors opened on that
 * root.
 */
#include "lib/facilities/scoped_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "lib/facilities/all.h"
#include "manifest/scopes.h"

namespace quorlin::shell::facilities {

namespace fs = std::filesystem;

namespace {

// Set once the kernel has answered that it has no openat2.
std::atomic<bool> g_no_openat2{false};


// "a/./b/" gives [a, b]; ".." is kept so callers can refuse it.
std::vector<std::string> components(const fs::path& relative) {
  std::vector<std::string> out;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// O_TMPFILE carries the O_DIRECTORY bits, so the whole mask must match.
bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int with_openat2(int dirfd, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode when the flags create nothing, so the mode is zeroed.
  how.mode = creates(flags) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty path opens the folder itself.
  const char* name = relative.empty() ? "." : relative.c_str();
  // EAGAIN: a rename elsewhere raced the lookup and the kernel could not
  // vouch for it; the lookup is simply done again, a bounded number of times.
  for (int attempt = 0; attempt < 64; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR is retried too; after 64 tries the result is -1 with errno still EAGAIN.
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

int with_components(int dirfd, const fs::path& relative, int flags, mode_t mode) {
  const std::vector<std::string> parts = components(relative);
  for (const std::string& p : parts) {
    // Any ".." is refused before anything is opened.
    if (p == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  Fd folder;
  int at = dirfd;
  // Every component but the last is opened as an O_PATH folder; reset closes the previous one, so
  // at most one intermediate descriptor is held.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_DIRECTORY with O_NOFOLLOW: a link here fails with ENOTDIR.
    int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    folder.reset(next);
    at = next;
  }
  Fd fd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return -1;
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      fd.reset();
      errno = ELOOP;
      return -1;
    }
  }
  // Released so the Fd destructor does not close the descriptor handed back.
  return fd.release();
}

}  // namespace

int open_beneath(int dirfd, const fs::path& relative, int flags, mode_t mode, BeneathWalk walk) {
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  if (walk == BeneathWalk::kAuto) walk = g_no_openat2.load() ? BeneathWalk::kComponents : BeneathWalk::kOpenat2;
  if (walk == BeneathWalk::kOpenat2) {
    int fd = with_openat2(dirfd, relative.string(), flags, mode);
    // Only ENOSYS falls back, even for an explicit kOpenat2; errors such as ELOOP or EXDEV are
    // returned as they are.
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_no_openat2.store(true);
  }
  return with_components(dirfd, relative, flags, mode);
}

ScopedPath scoped(const platform::AppHandle& app, const std::string& path) {
  ScopedPath out;
  out.real = scoped_path(app, path);
  auto scope = app.try_state<manifest::FileSystemScope>();
  std::size_t best = 0;
  for (const fs::path& root : scope->resolved_roots()) {
    const std::string r = root.string();
    const std::string p = out.real.string();
    // Matches whole components: root "/data" admits "/data" and "/data/x", not "/database". The
    // longest root wins, so "/a/b/c" under roots "/a" and "/a/b" gives folder "/a/b" and below
    // "c".
    const bool below = p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
    if (below && r.size() > best) {
      best = r.size();
      out.folder = root;
    }
  }
  if (out.folder.empty()) out.folder = "/";
  out.below = out.real.lexically_relative(out.folder);
  // "." means the folder itself, stored as empty.
  if (out.below == ".") out.below.clear();
  return out;
}

int open_scoped(const ScopedPath& p, int flags, mode_t mode) {
  Fd folder(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return -1;
  return open_beneath(folder.fd, p.below, flags, mode);
}

int make_scoped_folder(const ScopedPath& p, bool parents, std::vector<fs::path>* made) {
  // The scope folder itself is made by path, not below a descriptor.
  if (p.below.empty()) {
    std::error_code ec;
    if (parents) {
      fs::create_directories(p.folder, ec);
      return ec ? ec.value() : 0;
    }
    return ::mkdir(p.folder.c_str(), 0777) == 0 ? 0 : errno;
  }
  if (!parents) {
    // Opens the parent below the scope folder without links, then makes only the last name in it.
    Fd parent(open_scoped(ScopedPath{p.real.parent_path(), p.folder, p.below.parent_path()}, O_PATH | O_DIRECTORY));
    if (parent.fd < 0) return errno;
    if (::mkdirat(parent.fd, p.below.filename().c_str(), 0777) != 0) return errno;
    if (made != nullptr) made->push_back(p.real);
    return 0;
  }
  if (p.folder != "/") {
    std::error_code ec;
    fs::create_directories(p.folder, ec);
    if (ec) return ec.value();
  }
  Fd at(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return errno;
  fs::path below = p.folder;
  // Each part is made, with EEXIST accepted, then opened with O_NOFOLLOW, so a link standing in
  // for a folder stops the walk. For folder "/s" and below "a/b", made receives "/s/a" and then
  // "/s/a/b", each only if newly created.
  for (const std::string& part : components(p.below)) {
    below /= part;
    if (::mkdirat(at.fd, part.c_str(), 0777) == 0) {
      if (made != nullptr) made->push_back(below);
    } else if (errno != EEXIST) {
      return errno;
    }
    int next = ::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    at.reset(next);
  }
  return 0;
}

}  // namespace quorlin::shell::facilities
