#include "util/bounded_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorlin::text {

namespace {
constexpr std::size_t kBlockBytes = 256 * 1024;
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
    if (!too_long) line.append(start, take);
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
