/*
 * Reads byte ranges of an audio file through one descriptor: check_range opens it on first use and
 * keeps it until close or destruction, and read then reads at absolute offsets with pread, so no
 * file position is shared between calls.
 */
#include "recording/audio_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "recording/os_error.h"

namespace quorlin::recording {

AudioReader::AudioReader(std::filesystem::path file) : file_(std::move(file)) {}

AudioReader::~AudioReader() { close(); }

void AudioReader::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 keeps the destructor from closing the descriptor twice after an explicit
  // close, and lets the next check_range reopen the file.
  fd_ = -1;
}

Status AudioReader::check_range(std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) {
    int fd;
    do {
      fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("failed to open audio file: " + os_error_text(errno));
    fd_ = fd;
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail("seek failed: " + os_error_text(EINVAL));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail("read failed: " + os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A zero length passes at any offset. Comparing against size - offset avoids overflowing offset
  // + length: with size 100, offset 90 and length 20, 20 > 10 fails.
  if (length > 0 && (offset > size || length > size - offset)) {
    return fail(std::string("read failed: failed to fill whole buffer"));
  }
  return ok_status();
}

Result<std::size_t> AudioReader::read(std::uint64_t offset, char* buffer, std::size_t size) const {
  if (fd_ < 0) return fail("read failed: " + os_error_text(EBADF));
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail("seek failed: " + os_error_text(EINVAL));
  }
  ssize_t got;
  do {
    got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail("read failed: " + os_error_text(errno));
  // pread answers 0 only at end of file, so a non-empty request there fails.
  if (got == 0 && size > 0) return fail(std::string("read failed: failed to fill whole buffer"));
  return static_cast<std::size_t>(got);
}

}  // namespace quorlin::recording
