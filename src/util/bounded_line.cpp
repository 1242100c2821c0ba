#include "util/bounded_line.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorlin::text {

namespace {
constexpr std::size_t kBlockBytes = 256 * 1024;
// A line this long or longer grows into memory the kernel is asked to back
// with huge pages: a line of tens of MiB then costs tens of page faults,
// not tens of thousands (each a few microseconds, and many more under a
// hypervisor), so the reader keeps pace with its input.
constexpr std::size_t kHugeLine = 4 * 1024 * 1024;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// Makes room in `line` for `more` bytes: a long line doubles into a new
// buffer advised for huge pages (advice only: where the kernel has none,
// it is ordinary memory).
void grow(std::string& line, std::size_t more) {
  const std::size_t need = line.size() + more;
  if (need <= line.capacity() || need < kHugeLine) return;
  std::string larger;
  larger.reserve(std::max(need, line.capacity() * 2));
  const auto start = reinterpret_cast<std::uintptr_t>(larger.data());
  const std::uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (start + larger.capacity()) & ~(kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  larger.append(line);
  line.swap(larger);
}
}  // namespace

bool LineReader::fill() {
  if (ended_) return false;
  block_.resize(kBlockBytes);
  for (;;) {
    const ssize_t n = ::read(fd_, block_.data(), block_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      block_.clear();
      at_ = 0;
      return false;
    }
    block_.resize(static_cast<std::size_t>(n));
    at_ = 0;
    return true;
  }
}

LineRead LineReader::next(std::string& line) {
  line.clear();
  head_.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    if (at_ == block_.size() && !fill()) {
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    const char* start = block_.data() + at_;
    const std::size_t left = block_.size() - at_;
    const void* nl = std::memchr(start, '\n', left);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : left;
    if (!too_long && line.size() + take > max_) {
      // Too long: what was read goes, only its start is kept.
      too_long = true;
      head_ = line.substr(0, kHeadBytes);
      if (head_.size() < kHeadBytes) head_.append(start, std::min(take, kHeadBytes - head_.size()));
      std::string().swap(line);
    }
    if (!too_long) {
      grow(line, take);
      line.append(start, take);
    }
    at_ += take;
    if (nl != nullptr) {
      ++at_;  // the newline
      break;
    }
  }
  if (too_long) return LineRead::TooLong;
  return LineRead::Line;
}

}  // namespace quorlin::text
