// The base64 text of byte bodies whose calls wait off the request handling
// for room in the pages' budget. In the window system a
// body waits inside its page's own web process; here the line has been read
// already, so what the texts hold is bounded: in memory at most
// kWaitingBodies texts of kWaitingBodyText bytes of their lines together (a
// text waits in the line it came in); past that a text
// waits on disk, in an unlinked file of its own (O_TMPFILE, else mkstemp and
// unlink, in $TMPDIR or /tmp, mode 0600), at most kSpilledBodies texts of
// kSpilledBodyText bytes together. A text past both, or one that cannot be
// written to disk, does not wait (WaitingText::keep or to_disk fail with the
// reason).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/headless/session.h"
#include "platform/command.h"
#include "util/result.h"

namespace quorlin::headless {

inline constexpr std::size_t kWaitingBodies = 64;
inline constexpr std::size_t kWaitingBodyText = kRequestMaxBytes;
inline constexpr std::size_t kSpilledBodies = 256;
inline constexpr std::size_t kSpilledBodyText = std::size_t{4} * 1024 * 1024 * 1024;
// Lines past what may wait in memory on their way to disk on their own
// threads; past that the request handling writes one there itself.
inline constexpr std::size_t kTransitBodyText = kRequestMaxBytes;

class WaitingText {
 public:
  // Why a text does not wait: the bounds are full (the caller answers with
  // the budget's refusal), or it could not be written to disk (`reason`).
  struct NotKept {
    bool full = false;
    std::string reason;
  };

  // Keeps the `size` bytes at `at` of `line` in memory when they fit there
  // (the line moved in, never copied), else on disk: written by to_disk()
  // on the body's own thread while the lines on their way there fit in
  // kTransitBodyText (the line moved in), else here (the line left as it is).
  static Result<WaitingText, NotKept> keep(std::string& line, std::size_t at, std::size_t size);
  // Writes a text on its way to disk there (its line then let go of); the
  // reason when it could not be (the text is then let go of).
  std::optional<std::string> to_disk();

  WaitingText(WaitingText&& other) noexcept;
  WaitingText& operator=(WaitingText&&) = delete;
  WaitingText(const WaitingText&) = delete;
  ~WaitingText();

  // Decodes the text as platform::read_byte_body does (its refusals), from
  // disk a piece at a time straight into the decoded bytes. The text is let
  // go of afterwards.
  Result<platform::Bytes> decode(std::string_view command);

 private:
  WaitingText() = default;
  void release();
  std::optional<std::string> spill(std::string_view chars);

  std::string line_;
  std::size_t at_ = 0, size_ = 0, line_bytes_ = 0;
  int fd_ = -1;
  // Which bounds it counts in.
  bool in_memory_ = false, in_transit_ = false, on_disk_ = false;
};

}  // namespace quorlin::headless
