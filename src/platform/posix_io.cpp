/*
 * Wraps the POSIX calls used to write files durably (open, temp file, write, fsync, rename, folder
 * fsync) and to read files with a size bound, with a test seam in front of each write-side call. A
 * FileFault installs one process-wide fault that names a step, a folder and an errno. Each wrapper
 * asks injected whether its path lies at or below that folder; if it does, the wrapper sets errno
 * and fails instead of calling the system. With no fault set, the check costs one atomic load.
 * EINTR is retried here, so callers see only real failures.
 */
#include "platform/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_faults.h"

namespace quorlin::platform::posix {

namespace fs = std::filesystem;

struct FileFault::State {
  FileStep step;
  fs::path where;
  int err;
  std::atomic<int> hits{0};
};

namespace {

using ActiveFault = FileFault::State;

// The fault a test has set, if any.
std::atomic<ActiveFault*> g_fault{nullptr};

// Compares canonical paths as text: a path counts when it is equal to where, or longer with a '/'
// right after the prefix, so /a/bc does not count as below /a/b. A path that cannot be
// canonicalized never matches.
bool at_or_below(const fs::path& path, const fs::path& where) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string& s = p.native();
  const std::string& w = where.native();
  return s == w || (s.size() > w.size() && s.compare(0, w.size(), w) == 0 && s[w.size()] == '/');
}

// Recovers a descriptor's path through /proc/self/fd, so write and sync faults can be matched by
// folder; on failure it answers an empty path.
fs::path path_of_fd(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  return ec ? fs::path() : p;
}

// The error `step` on `path` is to fail with, when a test asks for it.
std::optional<int> injected(FileStep step, const fs::path& path, const fs::path& other = {}) {
  ActiveFault* fault = g_fault.load(std::memory_order_acquire);
  if (fault == nullptr) [[likely]] return std::nullopt;
  if (fault->step != step) return std::nullopt;
  // A rename matches when either its source or its target lies in the faulted folder.
  if (!at_or_below(path, fault->where) && (other.empty() || !at_or_below(other, fault->where))) return std::nullopt;
  // Each match is counted, so a test can check through hits() that the step was reached.
  fault->hits.fetch_add(1, std::memory_order_relaxed);
  return fault->err;
}

std::optional<int> injected_fd(FileStep step, int fd) {
  // The lookup costs a readlink, so it runs only while a fault is set.
  if (g_fault.load(std::memory_order_acquire) == nullptr) [[likely]] return std::nullopt;
  return injected(step, path_of_fd(fd));
}

bool write_rest(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that moves no bytes cannot make progress; errno is cleared so the caller does not
    // read a stale value as its cause.
    if (n == 0) {
      errno = 0;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string os_error(int err) { return std::system_category().message(err); }

std::string_view file_step_name(FileStep step) {
  switch (step) {
    case FileStep::Open: return "open";
    case FileStep::Write: return "write";
    case FileStep::Sync: return "fsync";
    case FileStep::Rename: return "rename";
    case FileStep::SyncFolder: return "folder fsync";
  }
  // Reached only for a value outside the enumerators.
  return "write";
}

int open_file(const fs::path& path, int flags, mode_t mode) {
  if (auto err = injected(FileStep::Open, path)) {
    errno = *err;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int make_temp_file(std::string& pattern, int flags) {
  if (g_fault.load(std::memory_order_acquire) == nullptr) [[likely]] return ::mkostemp(pattern.data(), flags);
  // Matched on the pattern's folder, because the temporary file does not exist yet.
  if (auto err = injected(FileStep::Open, fs::path(pattern).parent_path())) {
    errno = *err;
    return -1;
  }
  return ::mkostemp(pattern.data(), flags);
}

bool write_all(int fd, std::string_view data) {
  if (auto err = injected_fd(FileStep::Write, fd)) {
    // A disk that fills up takes part of the data first.
    if (data.size() > 1) write_rest(fd, data.substr(0, data.size() / 2));
    errno = *err;
    return false;
  }
  return write_rest(fd, data);
}

bool sync_file(int fd) {
  if (auto err = injected_fd(FileStep::Sync, fd)) {
    errno = *err;
    return false;
  }
  return ::fsync(fd) == 0;
}

bool rename_file(const fs::path& from, const fs::path& to) {
  if (auto err = injected(FileStep::Rename, from, to)) {
    errno = *err;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool sync_folder(const fs::path& folder) {
  if (auto err = injected(FileStep::SyncFolder, folder)) {
    errno = *err;
    return false;
  }
  // An empty folder means the current one; fsync on the folder itself persists entries in it, such
  // as a rename.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // Saved across close, so the caller sees the sync's errno rather than one from close.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// ---- the test seam ----

FileFault::FileFault(FileStep step, const fs::path& where, int err)
    : state_(new State{step, fs::weakly_canonical(where), err}) {
  // Every state stays reachable (and alive) to the end of the process: a
  // writer on another thread may still be reading the one just cleared.
  static auto* states = new std::vector<std::unique_ptr<State>>();
  static std::mutex mu;
  {
    std::lock_guard lock(mu);
    states->emplace_back(state_);
  }
  ActiveFault* expected = nullptr;
  // Only one fault may be active at a time; constructing a second while one is set aborts the
  // process.
  if (!g_fault.compare_exchange_strong(expected, state_, std::memory_order_acq_rel)) std::abort();  // one at a time
}

FileFault::~FileFault() { g_fault.store(nullptr, std::memory_order_release); }

int FileFault::hits() const { return state_->hits.load(std::memory_order_relaxed); }

int read_all(int fd, std::string& out, std::size_t max) {
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) return 0;
    // out never grows past max, so max - out.size() cannot underflow, and comparing this way
    // avoids overflowing out.size() + n. On any error out is cleared, so no partial read is handed
    // back.
    if (static_cast<std::size_t>(n) > max - out.size()) {
      out.clear();
      return EFBIG;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int read_file(const fs::path& path, std::string& out, std::size_t max) {
  out.clear();
  // Opened without waiting (a FIFO would wait for a writer) and read only
  // when it is a regular file: a read never blocks.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Errors are answered as errno values, and 0 means success.
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (static_cast<std::uintmax_t>(st.st_size) > max) {
    err = EFBIG;
  } else {
    err = read_all(fd, out, max);
  }
  ::close(fd);
  return err;
}

}  // namespace quorlin::platform::posix
