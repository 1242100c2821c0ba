#include "lib/headless/waiting_bodies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/posix_io.h"
#include "util/encoding.h"

namespace quorlin::headless {

namespace {

// What the waiting texts hold, in memory and on disk.
struct Held {
  std::size_t count = 0;
  std::size_t bytes = 0;
};
std::mutex g_mu;
Held g_memory, g_transit, g_disk;

bool enter(Held& held, std::size_t count, std::size_t bytes, std::size_t size) {
  std::lock_guard lock(g_mu);
  if (held.count == count || size > bytes - held.bytes) return false;
  ++held.count;
  held.bytes += size;
  return true;
}

void leave(Held& held, std::size_t size) {
  std::lock_guard lock(g_mu);
  --held.count;
  held.bytes -= size;
}

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// An unlinked file of this user's alone in `dir`: O_TMPFILE where the file
// system has it, else a named file unlinked at once.
int unlinked_file(const std::string& dir) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
#endif
  std::string path = dir + "/quorlin-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// How much of a text on disk is read and decoded at a time: whole groups
// of four characters.
constexpr std::size_t kPieceChars = 1024 * 1024;

}  // namespace

Result<WaitingText, WaitingText::NotKept> WaitingText::keep(std::string& line, std::size_t at, std::size_t size) {
  WaitingText text;
  text.at_ = at;
  text.size_ = size;
  text.line_bytes_ = line.size();
  if (enter(g_memory, kWaitingBodies, kWaitingBodyText, line.size())) {
    text.in_memory_ = true;
    text.line_ = std::move(line);
    return text;
  }
  if (!enter(g_disk, kSpilledBodies, kSpilledBodyText, size)) return Err<NotKept>{{true, {}}};
  text.on_disk_ = true;
  if (enter(g_transit, kWaitingBodies, kTransitBodyText, line.size())) {
    // Written to disk by its own thread.
    text.in_transit_ = true;
    text.line_ = std::move(line);
    return text;
  }
  if (auto reason = text.spill(std::string_view(line).substr(at, size))) return Err<NotKept>{{false, *reason}};
  return text;
}

std::optional<std::string> WaitingText::spill(std::string_view chars) {
  const std::string dir = temp_dir();
  fd_ = unlinked_file(dir);
  if (fd_ < 0 || !platform::posix::write_all(fd_, chars)) {
    // A write that took no bytes: the disk is full.
    const std::string reason = std::strerror(errno != 0 ? errno : ENOSPC);
    release();
    return fmt::format("could not be kept in {} while it waits: {}", dir, reason);
  }
  return std::nullopt;
}

std::optional<std::string> WaitingText::to_disk() {
  if (!on_disk_ || !in_transit_) return std::nullopt;
  std::optional<std::string> reason = spill(std::string_view(line_).substr(at_, size_));
  if (in_transit_) {
    in_transit_ = false;
    leave(g_transit, line_bytes_);
    std::string().swap(line_);
  }
  return reason;
}

WaitingText::WaitingText(WaitingText&& other) noexcept
    : line_(std::move(other.line_)),
      at_(other.at_),
      size_(other.size_),
      line_bytes_(other.line_bytes_),
      fd_(other.fd_),
      in_memory_(other.in_memory_),
      in_transit_(other.in_transit_),
      on_disk_(other.on_disk_) {
  other.fd_ = -1;
  other.in_memory_ = other.in_transit_ = other.on_disk_ = false;
}

WaitingText::~WaitingText() { release(); }

void WaitingText::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (on_disk_) leave(g_disk, size_);
  if (in_memory_) leave(g_memory, line_bytes_);
  if (in_transit_) leave(g_transit, line_bytes_);
  on_disk_ = in_memory_ = in_transit_ = false;
  std::string().swap(line_);
}

Result<platform::Bytes> WaitingText::decode(std::string_view command) {
  struct Released {
    WaitingText& text;
    ~Released() { text.release(); }
  } released{*this};
  if (fd_ < 0) return platform::read_byte_body(command, std::string_view(line_).substr(at_, size_));
  // As read_byte_body decodes it (its size was checked when it was read:
  // platform::byte_body_size): the size from the length and the padding of
  // the final characters.
  std::string last(std::min<std::size_t>(size_, 4), '\0');
  const auto not_read = [&] {
    return fail(fmt::format("the byte body of {} could not be read back while it waited: {}", command,
                            std::strerror(errno)));
  };
  const auto read_at = [&](char* to, std::size_t n, std::size_t from) {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = EIO;
        return false;
      }
      to += got;
      n -= static_cast<std::size_t>(got);
      from += static_cast<std::size_t>(got);
    }
    return true;
  };
  if (!read_at(last.data(), last.size(), size_ - last.size())) return not_read();
  const auto not_base64 = [&] { return fail(fmt::format("the byte body of {} is not base64", command)); };
  if (size_ % 4 != 0) return not_base64();
  const std::size_t decoded_size = (size_ - last.size()) / 4 * 3 + encoding::base64_decoded_size(last);
  // Room for the whole of the last group of four: its padding is cut after.
  platform::Bytes out(size_ / 4 * 3);
  std::vector<char> piece(std::min(kPieceChars, size_));
  std::size_t written = 0;
  for (std::size_t from = 0; from < size_; from += piece.size()) {
    const std::size_t n = std::min(piece.size(), size_ - from);
    if (!read_at(piece.data(), n, from)) return not_read();
    const std::string_view chars(piece.data(), n);
    // Padding ends the whole text only.
    if (from + n < size_ && chars.back() == '=') return not_base64();
    std::size_t got = 0;
    if (!encoding::base64_decode_to(chars, out.data() + written, out.size() - written, got)) return not_base64();
    written += got;
  }
  if (written != decoded_size) return not_base64();
  out.resize(decoded_size);
  return out;
}

}  // namespace quorlin::headless
