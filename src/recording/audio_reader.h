// The audio file of an upload, opened once and kept open for the whole run;
// each part is read from it while the part is sent. Its messages are those of
// read_audio_part(): "failed to open audio file: {}", "seek failed: {}",
// "read failed: {}" ("read failed: failed to fill whole buffer" when the file
// ends first), system errors with their " (os error N)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace quorlin::recording {

class AudioReader {
 public:
  explicit AudioReader(std::filesystem::path file);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // Opens the file when it is not open yet, then checks that it still holds
  // `length` bytes from `offset`.
  Status check_range(std::uint64_t offset, std::uint64_t length);
  // Up to `size` bytes from `offset` into `buffer` (at least one), retrying
  // interrupted reads. Needs an open file (check_range() first).
  Result<std::size_t> read(std::uint64_t offset, char* buffer, std::size_t size) const;
  // Closes the file (also done on destruction).
  void close();

 private:
  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace quorlin::recording
