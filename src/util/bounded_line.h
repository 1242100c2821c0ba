// Reading lines of bounded length from a file descriptor, in blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin::text {

enum class LineRead { Line, TooLong, End };

// Reads lines from `fd` (a pipe, a file, a terminal) a block at a time.
class LineReader {
 public:
  // How much of a line longer than the bound is kept for head().
  static constexpr std::size_t kHeadBytes = 4096;

  LineReader(int fd, std::size_t max) : fd_(fd), max_(max) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line (without its newline) into `line`. A line longer
  // than `max` bytes is read to its end without being kept (`line` is left
  // empty; its first kHeadBytes bytes are head()): the answer is TooLong. End
  // means the input ended (or failed) before any byte of a line; a last line
  // without a newline counts as a line.
  LineRead next(std::string& line);
  // The start of the last line that was too long.
  std::string_view head() const { return head_; }

 private:
  // Refills the block; false at the end of the input.
  bool fill();

  int fd_;
  std::size_t max_;
  std::string block_;
  std::size_t at_ = 0;  // what of block_ has been taken
  std::string head_;
  bool ended_ = false;
};

}  // namespace quorlin::text
